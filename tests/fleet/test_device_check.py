"""tests/device/device-check, the device checks that labgrid and LAVA run
on a board, with only the applets of OpenWrt's default busybox on PATH (no
od, no stat): each check passes for the tool on each device below, and
fails, with its one line, for a tool that prints one byte too many."""

import os
import subprocess

import pytest

from support.fleet import BIN, SOURCE, TOOL, make_node, on_device, userland

DEVICE_CHECK = os.path.join(SOURCE, "tests", "device", "device-check")
PROBE = os.path.join(BIN, "tests", "strerror-probe")

# Each row: a name, and the version's and the log's bytes (None: no
# property; both None: no node).
DEVICES = [
    ("typical", b"2024.01-ostrelin-7\0", b"\n\nU-Boot 2025.04\nDRAM:  512 MiB\n\0"),
    ("long", b"7" * 200 + b"\0", b"\n" + bytes(range(1, 256)) * 20),
    ("newlines_only", b"\0", b"\n\n\n\0"),
    ("nul_inside", b"1.0\0rc\0", b"\nfirst\0second\n\0"),
    ("carriage_return", b"1.0\r\0", b"\r\n\nboot\r\n\0"),
    ("empty", b"", b""),
    ("no_property", None, b"log\n\0"),
    ("no_node", None, None),
]


def checks():
    run = subprocess.run(["sh", DEVICE_CHECK, "--list"], capture_output=True, check=True, timeout=30)
    return run.stdout.decode().split()


@pytest.fixture(scope="module")
def devices(tmp_path_factory):
    top = tmp_path_factory.mktemp("devices")
    return {name: make_node(str(top / name), version, log) for name, version, log in DEVICES}


def openwrt(folder, tool):
    """OpenWrt's applets, with TOOL as ostrelin-info and the probe."""
    path = userland(folder, "openwrt")
    os.unlink(os.path.join(path, "ostrelin-info"))
    os.symlink(tool, os.path.join(path, "ostrelin-info"))
    os.symlink(PROBE, os.path.join(path, "strerror-probe"))
    return path


@pytest.mark.parametrize("check", checks())
@pytest.mark.parametrize("name", [d[0] for d in DEVICES])
def test_passes(devices, tmp_path, name, check):
    path = openwrt(str(tmp_path / "bin"), TOOL)
    run = on_device(devices[name], ["sh", DEVICE_CHECK, check], path=path)
    assert (run.stdout, run.stderr, run.returncode) == (b"", b"", 0)


@pytest.mark.parametrize("check", [c for c in checks() if c.startswith("report.")])
def test_fails(devices, tmp_path, check):
    """A tool that prints one byte more than it should."""
    wrong = tmp_path / "wrong"
    wrong.write_text(f'#!/bin/sh\n"{TOOL}" "$@" && printf x\n')
    wrong.chmod(0o755)
    path = openwrt(str(tmp_path / "bin"), str(wrong))
    run = on_device(devices["typical"], ["sh", DEVICE_CHECK, check], path=path)
    right = on_device(devices["typical"], [TOOL, *(["-l"] if check == "report.log" else [])]).stdout
    assert (run.stdout, run.stderr, run.returncode) == (
        f"{check}: stdout is [{(right + b'x').hex()}], not [{right.hex()}] (hex)\n".encode(), b"", 1)
