"""What the fleet tests share: the real programs they run and their
settings, the devices' nodes and userlands, and the servers' helpers.
The simulated fleet and its expected answers are in simulated.py, the
mapping of bytes that the exports are checked against in exposition.py.

The tests run as root of namespaces of their own (tests/fleet/check), so
each device's node is a folder bound over /sys/firmware for one command,
and every server listens on a loopback that nothing else can reach.
"""

import glob
import json
import os
import re
import shlex
import socket
import subprocess
import threading
import time
import urllib.parse
import urllib.request
from datetime import datetime
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer



def _in(variable, *path):
    return lambda: os.path.join(os.environ[variable], *path)


def _alertmanager():
    # Debian's Alertmanager reads its templates from /usr/share/prometheus,
    # which it gets from the unpacked package laid over /usr/share for it.
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount -t overlay overlay -o "lowerdir=$0/usr/share:/usr/share" /usr/share && '
            'exec "$0/usr/bin/prometheus-alertmanager" "$@"', os.environ["OSTRELIN_DEBIAN"]]


# The programs and files that the tests run: the build's programs
# (OSTRELIN_BIN), the source tree's files (OSTRELIN_SOURCE) and Debian's
# programs, unpacked (OSTRELIN_DEBIAN), which tests/fleet/check sets.  Each
# is read from the environment when it is asked for, as a name of this
# module, so that what needs none of them (the benchmark) imports it too.
SETTINGS = {
    "BIN": _in("OSTRELIN_BIN"),
    "TOOL": _in("OSTRELIN_BIN", "ostrelin-info"),
    "EXPORT": _in("OSTRELIN_BIN", "ostrelin-info-export"),
    "PUSH": _in("OSTRELIN_BIN", "ostrelin-info-push"),
    "SOURCE": _in("OSTRELIN_SOURCE"),
    "FACT": _in("OSTRELIN_SOURCE", "fleet", "ostrelin_info.fact"),
    "RULES": _in("OSTRELIN_SOURCE", "fleet", "ostrelin-info.rules.yml"),
    "ALERTMANAGER_CONFIG": _in("OSTRELIN_SOURCE", "fleet", "alertmanager.yml"),
    "VMAUTH_CONFIG": _in("OSTRELIN_SOURCE", "fleet", "ostrelin-vmauth-config"),
    "PROMTOOL": _in("OSTRELIN_DEBIAN", "usr", "bin", "promtool"),
    "PROMETHEUS": _in("OSTRELIN_DEBIAN", "usr", "bin", "prometheus"),
    "NODE_EXPORTER": _in("OSTRELIN_DEBIAN", "usr", "bin", "prometheus-node-exporter"),
    "VICTORIA_METRICS": _in("OSTRELIN_DEBIAN", "usr", "bin", "victoria-metrics"),
    "VMAGENT": _in("OSTRELIN_DEBIAN", "usr", "bin", "vmagent"),
    "VMAUTH": _in("OSTRELIN_DEBIAN", "usr", "bin", "vmauth"),
    "VMALERT": _in("OSTRELIN_DEBIAN", "usr", "bin", "vmalert"),
    "ALERTMANAGER": _alertmanager,
    "SWUPDATE_ROOT": _in("OSTRELIN_SWUPDATE_ROOT"),
}


def __getattr__(name):
    if name in SETTINGS:
        return SETTINGS[name]()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def setting(name):
    """The setting NAME, for this module's own use."""
    return SETTINGS[name]()


# The central VictoriaMetrics keeps one sample of each time stamp: an agent
# or a shard that sends a batch again, its answer lost with the link or
# the restart, must not have it counted twice (as doc/fleet.md says).
DEDUP = "-dedup.minScrapeInterval=1ms"
# Each Alertmanager of the pair: its web port and its cluster port.
PAIR = [(9093, 9094), (9193, 9194)]


def docs_text():
    """The README and its guides (doc/*.md): the user's documents, whose
    blocks the tests run as a user copies them."""
    source = setting("SOURCE")
    paths = [os.path.join(source, "README.md")] + sorted(glob.glob(os.path.join(source, "doc", "*.md")))
    texts = []
    for path in paths:
        with open(path) as f:
            texts.append(f.read())
    return "\n".join(texts)


def readme_commands(start):
    """The commands of the user's documents' indented block that begins
    with START, each as its words, the block split at &&, so that the tests
    run the command lines that a user copies."""
    text = docs_text()
    block = re.search(rf"^    ({re.escape(start)}.*?)\n\n", text, re.S | re.M).group(1)
    words = shlex.split(block.replace("\\\n", " "))
    commands = [[]]
    for word in words:
        if word == "&&":
            commands.append([])
        else:
            commands[-1].append(word)
    return commands


def readme_block(marker):
    """The user's documents' indented block after the comment <!-- MARKER
    -->, as a user copies it: without its indent, with its last line end."""
    text = docs_text()
    block = re.search(rf"^<!-- {re.escape(marker)} -->\n((?:    .*\n|\n(?=    ))+)", text, re.M)
    return "".join(line[4:] + "\n" for line in block.group(1).rstrip("\n").split("\n"))


def with_places(program, argv, places):
    """PROGRAM with the flags of ARGV (-flag=value), each value replaced
    by what PLACES gives for its flag; ARGV must have each of them."""
    flags = [a.partition("=") for a in argv]
    assert sorted({f for f, _, _ in flags}) == sorted(places), argv
    return [program] + [f"{f}={places[f]()}" if eq else f for f, eq, _ in flags]


def vmalert_command(rules, store, evaluation):
    """vmalert's command line as doc/fleet.md gives it, with RULES, the
    STORE's URL and the Alertmanager pair's instead of its places, every
    EVALUATION seconds, its own API on 127.0.0.1:8880."""
    (argv,) = readme_commands("vmalert -rule=")
    notifiers = iter(f"http://127.0.0.1:{web}" for web, _ in PAIR)
    places = {"-rule": lambda: rules, "-datasource.url": lambda: store,
              "-remoteWrite.url": lambda: store, "-remoteRead.url": lambda: store,
              "-notifier.url": lambda: next(notifiers)}
    return with_places(setting("VMALERT"), argv[1:], places) + [
        f"-evaluationInterval={evaluation}s", "-httpListenAddr=127.0.0.1:8880"]


def vmauth_command(config, listen, cert=None):
    """vmauth's command line as doc/fleet.md gives it, with the
    configuration CONFIG, listening on LISTEN (address:port), over https
    with CERT (the path of CERT.pem and CERT.key), or else over plain http,
    without the guide's three TLS flags."""
    _, argv = readme_commands("/usr/share/ostrelin-info/ostrelin-vmauth-config ")
    assert argv[0] == "vmauth", argv
    places = {"-auth.config": lambda: config, "-httpListenAddr": lambda: listen,
              "-tls": None, "-tlsCertFile": lambda: f"{cert}.pem",
              "-tlsKeyFile": lambda: f"{cert}.key"}
    if cert is None:
        argv = [a for a in argv if not a.startswith("-tls")]
        places = {f: p for f, p in places.items() if not f.startswith("-tls")}
    return with_places(setting("VMAUTH"), argv[1:], places)


def alertmanager_pair(tmp_path, log):
    """The HA pair of Alertmanagers with fleet/alertmanager.yml, each
    naming the other as its peer, by web port."""
    pair = {}
    for web, cluster in PAIR:
        peer = next(c for _, c in PAIR if c != cluster)
        pair[web] = subprocess.Popen(
            [*setting("ALERTMANAGER"), f"--config.file={setting('ALERTMANAGER_CONFIG')}",
             f"--storage.path={tmp_path / f'alertmanager-{web}'}",
             f"--web.listen-address=127.0.0.1:{web}",
             f"--cluster.listen-address=127.0.0.1:{cluster}", f"--cluster.peer=127.0.0.1:{peer}"],
            stdout=log, stderr=subprocess.STDOUT)
    return pair


class Webhook(BaseHTTPRequestHandler):
    """The receiver of fleet/alertmanager.yml: every notification, with
    the time it came."""
    received = []

    @classmethod
    def start(cls):
        cls.received = []
        server = ThreadingHTTPServer(("127.0.0.1", 5001), cls)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        Webhook.received.append((time.time(), json.loads(body)))
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


def make_vmauth_config(folder, store, tokens=None):
    """vmauth's configuration in FOLDER, as ostrelin-vmauth-config makes
    it from the device list FOLDER/devices and the devices' tokens in
    FOLDER/tokens, both first written from TOKENS (name: token) if given,
    run as doc/fleet.md gives it, with these places."""
    if tokens is not None:
        (folder / "tokens").mkdir(parents=True, exist_ok=True)
        (folder / "devices").write_text("".join(f"{name}\n" for name in tokens))
        for name, token in tokens.items():
            (folder / "tokens" / name).write_text(token)
    config = folder / "vmauth.yml"
    (readme, _) = readme_commands("/usr/share/ostrelin-info/ostrelin-vmauth-config ")
    assert readme[0] == "/usr/share/ostrelin-info/ostrelin-vmauth-config" and len(readme) == 5, readme
    made = subprocess.run([setting("VMAUTH_CONFIG"), str(folder / "devices"), str(folder / "tokens"),
                           store, str(config)], capture_output=True, timeout=30, check=False)
    assert (made.stderr, made.returncode) == (b"", 0)
    return config


def make_node(folder, version, log=b"\n\nU-Boot 2025.04\n\0"):
    """A device's /sys/firmware in FOLDER: the node with its properties,
    None leaving one out; version None and log None leave the node out.
    A property that is a folder cannot be read; one of NOACCESS cannot be
    opened by the device's programs (on_device)."""
    node = os.path.join(folder, "devicetree", "base", "firmware", "ostrelin")
    os.makedirs(os.path.dirname(node), exist_ok=True)
    if version is None and log is None:
        return folder
    os.makedirs(node, exist_ok=True)
    for name, value in (("version", version), ("log", log)):
        path = os.path.join(node, name)
        if value is DIRECTORY:
            os.mkdir(path)
        elif value is NOACCESS:
            with open(path, "wb") as f:
                f.write(b"2024.01-ostrelin-7\0")
            os.chmod(path, 0)
        elif value is not None:
            with open(path, "wb") as f:
                f.write(value)
    return folder


# A property that is a folder: opened, but every read fails (EISDIR).
DIRECTORY = object()
# A property of mode 0: there, but open fails (EACCES).
NOACCESS = object()


# The device's programs run as root, but without the power to read or
# search what root's own modes forbid, as the device's users would see
# it: a property of mode 0 cannot be opened then.
UNPRIVILEGED = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search"]


def on_device(folder, argv, path=None, record=None):
    """Runs ARGV with FOLDER as its /sys/firmware, as the device would,
    and with PATH alone in its environment if given (device_command)."""
    if path is not None:
        argv = ["/usr/bin/env", "-i", f"PATH={path}", "LANG=C.UTF-8", *argv]
    return subprocess.run(device_command(folder, argv, record), capture_output=True, timeout=60,
                          check=False)


def device_command(folder, argv, record=None):
    """The command that runs ARGV with FOLDER as its /sys/firmware, and
    the folder RECORD, or else an empty one, where an update leaves its
    record (OSTRELIN_INSTALLED_RECORD, the build's), so that no record of
    this host's is ever read.  The record's folder need not be on this
    host: it is made on a tmpfs over the nearest folder that is."""
    place = os.path.dirname(os.environ["OSTRELIN_INSTALLED_RECORD"])
    above = place
    while not os.path.isdir(above):
        above = os.path.dirname(above)
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" /sys/firmware && mount -t tmpfs tmpfs "$1" && mkdir -p "$2" && '
            '{ [ -z "$3" ] || mount --bind "$3" "$2"; } && shift 3 && exec "$@"',
            folder, above, place, record or "", *UNPRIVILEGED, *argv]


# The applets of OpenWrt's default busybox configuration
# (package/utils/busybox/Config-defaults.in: every applet set to y), as
# symbolic links to Debian's busybox: no od, stat, wget or timeout.
OPENWRT_APPLETS = (
    "[", "[[", "ash", "awk", "basename", "brctl", "bunzip2", "cat", "chgrp", "chmod", "chown",
    "chroot", "clear", "cmp", "cp", "crond", "crontab", "cut", "date", "dd", "df", "dirname",
    "dmesg", "du", "echo", "egrep", "env", "expr", "false", "fgrep", "find", "free", "fsync",
    "grep", "gunzip", "gzip", "halt", "head", "hexdump", "hwclock", "id", "ifconfig", "ip",
    "kill", "killall", "less", "ln", "lock", "logger", "login", "ls", "md5sum", "mkdir",
    "mkfifo", "mknod", "mkswap", "mktemp", "mount", "mv", "nc", "netmsg", "netstat", "nice",
    "nslookup", "ntpd", "passwd", "pgrep", "pidof", "ping", "ping6", "pivot_root", "poweroff",
    "printf", "ps", "pwd", "readlink", "reboot", "reset", "rm", "rmdir", "route", "sed", "seq",
    "sh", "sha256sum", "sleep", "sort", "start-stop-daemon", "strings", "switch_root", "sync",
    "sysctl", "tail", "tar", "tee", "test", "time", "top", "touch", "tr", "traceroute",
    "traceroute6", "true", "udhcpc", "umount", "uname", "uniq", "uptime", "vi", "wc", "which",
    "xargs", "yes")


def userland(folder, kind):
    """A PATH for the device's programs in FOLDER, with the tool, the export
    and the push on it: Debian's own commands beside them ("debian"), only
    the applets of OpenWrt's default busybox ("openwrt"), or nothing else
    at all ("empty")."""
    os.makedirs(folder, exist_ok=True)
    for program in (setting("TOOL"), setting("EXPORT"), setting("PUSH")):
        os.symlink(program, os.path.join(folder, os.path.basename(program)))
    if kind == "debian":
        return folder + ":/usr/bin:/bin"
    if kind == "openwrt":
        for applet in OPENWRT_APPLETS:
            os.symlink("/bin/busybox", os.path.join(folder, applet))
    return folder


# Where the export's standard output goes: the test's pipe, a full disk,
# or nowhere (closed).
STDOUT = {"pipe": "", "full": " >/dev/full", "closed": " >&-"}


def export_command(path, args, stdout="pipe", env=()):
    """The export with ARGS, with PATH and ENV's NAME=VALUE alone in its
    environment; this host's shell sets its standard output up."""
    return ["/usr/bin/env", "-i", f"PATH={path}", "LANG=C.UTF-8", *env,
            "/bin/sh", "-c", 'exec "$0" "$@"' + STDOUT[stdout], setting("EXPORT"), *args]


def run_export(folder, path, args, stdout="pipe", env=(), record=None):
    """Runs export_command on the device FOLDER, with the update's RECORD
    folder if given (device_command)."""
    return subprocess.run(device_command(folder, export_command(path, args, stdout, env), record),
                          capture_output=True, timeout=60, check=False)


def free_port():
    """A port on the loopback that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def query(server, expr, timeout=30, **params):
    """The result of the PromQL expression EXPR at SERVER, now unless the
    PARAMS (the query API's, such as time) say otherwise."""
    url = f"{server}/api/v1/query?" + urllib.parse.urlencode({"query": expr, **params})
    with urllib.request.urlopen(url, timeout=timeout) as response:
        answer = json.load(response)
    assert answer["status"] == "success", answer
    return answer["data"]["result"]


def wait_for(url, deadline, what):
    """Waits until URL answers, until DEADLINE (time.monotonic)."""
    while True:
        try:
            with urllib.request.urlopen(url, timeout=5) as response:
                return response.read().decode()
        except OSError as error:
            if time.monotonic() > deadline:
                raise AssertionError(f"{what} did not answer at {url}: {error}")
            time.sleep(0.1)


def node_exporter(port, textfiles, log, address="127.0.0.1", prefix=()):
    """A real node_exporter on ADDRESS:PORT with only the textfile
    collector, on TEXTFILES, and stat's node_boot_time_seconds, run
    through the command PREFIX if given."""
    return subprocess.Popen(
        [*prefix, setting("NODE_EXPORTER"), f"--web.listen-address={address}:{port}",
         "--collector.disable-defaults", "--collector.textfile",
         f"--collector.textfile.directory={textfiles}", "--collector.stat"],
        stdout=log, stderr=subprocess.STDOUT)


def resident_kib(pid):
    """The resident memory of the process PID, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def rfc3339(text):
    """Seconds since the epoch of one of Prometheus's time stamps, which
    carry nanoseconds, more than Python reads."""
    whole, _, rest = text.rstrip("Z").partition(".")
    return datetime.fromisoformat(whole + "+00:00").timestamp() + float("0." + (rest or "0"))
