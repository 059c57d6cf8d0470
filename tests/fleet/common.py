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


def mapped(raw):
    """The documented mapping: valid UTF-8 unchanged, every other byte and
    every NUL as the text \\xhh."""
    return raw.decode("utf-8", "backslashreplace").replace("\0", "\\x00")


def make_node(folder, version, log=b"\n\nU-Boot 2025.04\n\0"):
    """A device's /sys/firmware in FOLDER: the node with its properties,
    None leaving one out; version None and log None leave the node out.
    A property that is a folder cannot be read."""
    node = os.path.join(folder, "devicetree", "base", "firmware", "ostrelin")
    os.makedirs(os.path.dirname(node), exist_ok=True)
    if version is None and log is None:
        return folder
    os.makedirs(node, exist_ok=True)
    for name, value in (("version", version), ("log", log)):
        path = os.path.join(node, name)
        if value is DIRECTORY:
            os.mkdir(path)
        elif value is not None:
            with open(path, "wb") as f:
                f.write(value)
    return folder


# A property that is a folder: opened, but every read fails (EISDIR).
DIRECTORY = object()


def on_device(folder, argv, path=None):
    """Runs ARGV with FOLDER as its /sys/firmware, as the device would,
    and with PATH alone in its environment if given."""
    if path is not None:
        argv = ["/usr/bin/env", "-i", f"PATH={path}", "LANG=C.UTF-8", *argv]
    return subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         'mount --bind "$0" /sys/firmware && exec "$@"', folder, *argv],
        capture_output=True, timeout=60, check=False)


# What the export says it needs, as busybox applets.
APPLETS = ("sh", "od", "awk", "mktemp", "chmod", "mv", "rm", "dirname")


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


def run_export(folder, path, args):
    """The export with ARGS under PATH, run by that PATH's own shell."""
    shell = os.path.join(path.split(":")[0], "sh")
    if not os.path.exists(shell):
        shell = "/bin/sh"
    return on_device(folder, [shell, EXPORT, *args], path)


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


def stop(processes):
    """Ends PROCESSES and waits for them, a bounded time each."""
    for p in processes:
        p.terminate()
    for p in processes:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
