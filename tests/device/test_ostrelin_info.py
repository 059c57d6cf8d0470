"""Device checks: ostrelin-info on a booted device, at its shell.

What the tool must print is worked out from the device itself: the raw
property files, read there with od, give the expected bytes.  So these
checks run on any board that a labgrid environment describes; where the
environment's options also name the version and the log that the
bootloader was to leave, they are checked too.

The shell driver mixes the two streams and loses bytes that are not
UTF-8, so every stream goes through a file and od.
"""

import errno
import os
import shutil
import signal
import subprocess

import pytest

from conftest import COMMAND_BOUND
from exposition import label

NODE = "/sys/firmware/devicetree/base/firmware/ostrelin"

# The most of each property that the tool reads.
LIMIT = {"version": 128, "log": 4096}

# Seconds a command may take at the shell, where the suite sets them; a
# slow console (an emulated device on an emulated host) may need longer
# than labgrid's own bound.
BOUND = {"timeout": float(COMMAND_BOUND)} if COMMAND_BOUND else {}


def run(shell, command):
    """Runs COMMAND and returns its exit status."""
    _, _, status = shell.run(command, **BOUND)
    return status


def read_bytes(shell, path, limit=8192):
    """The bytes of the file PATH on the device, LIMIT at the most."""
    lines, _, status = shell.run(f"od -An -v -tx1 -N {limit} {path}",
                                 **BOUND)
    assert status == 0, f"od {path} failed: {lines}"
    return bytes.fromhex("".join(lines))


def property_value(shell, name):
    """As much of a property of the node as the tool reads, or None
    without one."""
    if run(shell, f"test -f {NODE}/{name}") != 0:
        return None
    return read_bytes(shell, f"{NODE}/{name}", LIMIT[name])


def expected(report, raw):
    """Standard output, standard error and status for a property value."""
    if raw is None:
        return b"", f"Unable to retrieve bootloader {report}.\n".encode(), 1
    if not raw:
        return (b"", f"Failed to read bootloader {report} from device tree: "
                "No data\n".encode(), 1)
    if report == "version":
        # One read of at most 128 bytes, whose last becomes the line end.
        value = raw[:LIMIT["version"]]
        return value[:-1] + b"\n", b"", 0
    # One read of at most 4096 bytes, leading newlines dropped, up to NUL.
    text = raw[:LIMIT["log"]].lstrip(b"\n").split(b"\0")[0]
    return text, b"", 0


def c_library_text(shell, number):
    """The C library's text for an error number: the device's own, from the
    probe that the emulated device's images carry (built as the tool is);
    on a board without it, this host's, which is the same text for the
    errors met here wherever glibc or musl is the C library."""
    lines, _, status = shell.run(f"strerror-probe {number}", **BOUND)
    if status == 0 and len(lines) == 1:
        return lines[0]
    return os.strerror(number)


def run_tool(shell, report, to_full_device=False):
    """The tool's standard output, standard error and status; standard
    output, when it goes to /dev/full, gives nothing to read back."""
    args = " -l" if report == "log" else ""
    stdout = "/dev/full" if to_full_device else "/tmp/out"
    status = run(shell, f"ostrelin-info{args} >{stdout} 2>/tmp/err")
    out = b"" if to_full_device else read_bytes(shell, stdout)
    return out, read_bytes(shell, "/tmp/err"), status


REPORTS = ["version", "log"]


def assert_run(got, want, what):
    """Compares a run's streams and status one by one, so that a failure
    names the one that differs and shows it whole."""
    for name, g, w in zip(("stdout", "stderr", "status"), got, want):
        assert g == w, f"{what}: {name} is {g!r}, not {w!r}"


def option(env, target, name):
    """An option of the target, else of the environment, or None where
    neither names it."""
    # labgrid takes only a string as the default for a missing option.
    missing = "\0"
    value = env.config.get_target_option(target.name, name, missing)
    if value == missing:
        value = env.config.get_option(name, missing)
    return None if value == missing else value


@pytest.mark.parametrize("report", REPORTS)
def test_report(env, target, shell, report):
    got = run_tool(shell, report)
    assert_run(got, expected(report, property_value(shell, report)),
               f"{report}, against the device's property")
    named = option(env, target, report)
    if named is not None:
        assert_run(got, (named.encode(), b"", 0),
                   f"{report}, against the environment's options")


@pytest.mark.parametrize("report", REPORTS)
def test_report_to_full_device(shell, report):
    out, err, status = expected(report, property_value(shell, report))
    if status == 0 and out:
        # The write fails; the message carries the C library's text.
        err = (f"Failed to write bootloader {report}: "
               f"{c_library_text(shell, errno.ENOSPC)}\n").encode()
        status = 1
    assert_run(run_tool(shell, report, to_full_device=True), (b"", err, status),
               f"{report} to /dev/full")


def test_the_device_is_as_the_environment_says(env, target, shell):
    lines, _, status = shell.run("command -v ostrelin-info", **BOUND)
    assert status == 0, "ostrelin-info is not on the device's PATH"
    tool = option(env, target, "tool")
    if tool is not None:
        assert lines == [tool]
    # The kernel's page size, which a program linked for smaller pages than
    # the kernel's cannot be loaded with.
    lines, _, status = shell.run("grep -m1 KernelPageSize /proc/self/smaps", **BOUND)
    assert status == 0 and len(lines) == 1, lines
    page_size = " ".join(lines[0].split()[1:])
    print(f"the kernel's page size: {page_size}")
    named = option(env, target, "page_size")
    if named is not None:
        assert page_size == named
    # A machine that boots with ACPI shows no device tree at all.
    if option(env, target, "device_tree") == "absent":
        assert run(shell, "test -e /sys/firmware/devicetree/base") != 0
        assert run(shell, "test -d /sys/firmware/acpi/tables") == 0


def skip_unless_ci(reason):
    """Skips where the device or this host lacks something, as a user's
    board may; in CI, where everything is there, that is a failure."""
    if os.environ.get("CI") == "true":
        pytest.fail(f"{reason} (CI=true: a skip is a failure)")
    pytest.skip(reason)


def test_prometheus_export(shell):
    """The export in the device's own userland: its text passes this
    host's promtool and carries the device's version property."""
    if run(shell, "command -v ostrelin-info-export") != 0:
        skip_unless_ci("ostrelin-info-export is not on the device's PATH")
    promtool = os.environ.get("OSTRELIN_PROMTOOL") or shutil.which("promtool")
    if not promtool:
        skip_unless_ci("promtool is not on this host (Debian's prometheus)")
    assert run(shell, "ostrelin-info-export prometheus >/tmp/prom 2>/tmp/err") == 0, \
        read_bytes(shell, "/tmp/err")
    text = read_bytes(shell, "/tmp/prom")
    # conftest takes the end of any child for QEMU's, so promtool ends
    # with that signal held; it is reaped by then, and QEMU is still there.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})
    try:
        lint = subprocess.run([promtool, "check", "metrics"], input=text,
                              capture_output=True, timeout=BOUND.get("timeout"), check=False)
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGCHLD})
    assert (lint.stdout, lint.stderr, lint.returncode) == (b"", b"", 0)
    samples = [line for line in text.split(b"\n") if line and not line.startswith(b"#")]
    out, err, status = expected("version", property_value(shell, "version"))
    want = []
    if status == 0:
        want.append(f'ostrelin_bootloader_info{{version="{label(out[:-1])}"}} 1'.encode())
        reason = "none"
    else:
        reason = ("missing" if err.startswith(b"Unable") else
                  "empty" if err.endswith(b": No data\n") else "unreadable")
    want.append(f"ostrelin_bootloader_version_success {int(status == 0)}".encode())
    want += [f'ostrelin_bootloader_version_failure{{reason="{r}"}} {int(r == reason)}'.encode()
             for r in ("empty", "missing", "unreadable")]
    assert samples == want
