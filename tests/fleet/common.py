"""What the fleet tests share: the device's cases, the mapping of bytes
that they check the exports against, and the real programs they run.

The tests run as root of namespaces of their own (tests/fleet/check), so
each device's node is a folder bound over /sys/firmware for one command,
and every server listens on a loopback that nothing else can reach.
"""

import os
import socket
import subprocess
import time
import urllib.request

TOOL = os.environ["OSTRELIN_TOOL"]
SOURCE = os.environ["OSTRELIN_SOURCE"]
EXPORT = os.path.join(SOURCE, "fleet", "ostrelin-info-export")
FACT = os.path.join(SOURCE, "fleet", "ostrelin_info.fact")
RULES = os.path.join(SOURCE, "fleet", "ostrelin-info.rules.yml")
# Debian's prometheus and prometheus-node-exporter, unpacked.
DEBIAN = os.environ["OSTRELIN_DEBIAN"]
PROMTOOL = os.path.join(DEBIAN, "usr", "bin", "promtool")
PROMETHEUS = os.path.join(DEBIAN, "usr", "bin", "prometheus")
NODE_EXPORTER = os.path.join(DEBIAN, "usr", "bin", "prometheus-node-exporter")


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


def on_device(folder, argv, path=None):
    """Runs ARGV with FOLDER as its /sys/firmware, as the device would,
    and with PATH alone in its environment if given."""
    if path is not None:
        argv = ["/usr/bin/env", "-i", f"PATH={path}", "LANG=C.UTF-8", *argv]
    return subprocess.run(device_command(folder, argv), capture_output=True, timeout=60, check=False)


def device_command(folder, argv):
    """The command that runs ARGV with FOLDER as its /sys/firmware."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" /sys/firmware && exec "$@"', folder, *UNPRIVILEGED, *argv]


# What the export says it needs, as busybox applets.
APPLETS = ("sh", "od", "awk", "mktemp", "mv", "rm", "stat", "id", "readlink")


def userland(folder, kind):
    """A PATH for the exports in FOLDER with the tool on it: Debian's own
    commands beside it, or busybox's applets alone, as on an initramfs or
    OpenWrt, that the export says it needs."""
    os.makedirs(folder, exist_ok=True)
    os.symlink(TOOL, os.path.join(folder, "ostrelin-info"))
    os.symlink(EXPORT, os.path.join(folder, "ostrelin-info-export"))
    if kind == "debian":
        return folder + ":/usr/bin:/bin"
    for applet in APPLETS:
        os.symlink("/bin/busybox", os.path.join(folder, applet))
    return folder


# Where the export's standard output goes: the test's pipe, a full disk,
# or nowhere (closed).
STDOUT = {"pipe": "", "full": " >/dev/full", "closed": " >&-"}


def export_command(path, args, stdout="pipe", env=()):
    """The export with ARGS under PATH, run by that PATH's own shell, with
    PATH and ENV's NAME=VALUE alone in its environment."""
    shell = os.path.join(path.split(":")[0], "sh")
    if not os.path.exists(shell):
        shell = "/bin/sh"
    return ["/usr/bin/env", "-i", f"PATH={path}", "LANG=C.UTF-8", *env,
            shell, "-c", 'exec "$0" "$@"' + STDOUT[stdout], shell, EXPORT, *args]


def run_export(folder, path, args, stdout="pipe", env=()):
    """Runs export_command on the device FOLDER."""
    return subprocess.run(device_command(folder, export_command(path, args, stdout, env)),
                          capture_output=True, timeout=60, check=False)


def free_port():
    """A port on the loopback that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def node_exporter(port, textfiles, log):
    """A real node_exporter on 127.0.0.1:PORT with only the textfile
    collector, on TEXTFILES, and stat's node_boot_time_seconds."""
    return subprocess.Popen(
        [NODE_EXPORTER, f"--web.listen-address=127.0.0.1:{port}",
         "--collector.disable-defaults", "--collector.textfile",
         f"--collector.textfile.directory={textfiles}", "--collector.stat"],
        stdout=log, stderr=subprocess.STDOUT)
