"""Device checks: ostrelin-info on a booted device, at its shell.

What the tool must print is worked out from the device itself, by
device-check on the device: the raw property files, read there with the
shell's head, tail, tr and wc, give the expected bytes.  So these
checks run on any board that a labgrid environment describes; where the
environment's options also name the version and the log that the
bootloader was to leave, they are checked too.

The shell driver mixes the two streams and loses bytes that are not
UTF-8, so every stream goes through a file and od.
"""

import errno
import os
import shlex
import shutil
import subprocess

import pytest

from conftest import bound, bounded, option, read_bytes, run
from support.exposition import prometheus_text

# The checks, and what each report must print: device-check, which runs on
# the device, as it does under LAVA.
DEVICE_CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "device-check")
CHECKS = subprocess.run(["sh", DEVICE_CHECK, "--list"], capture_output=True, check=True,
                        text=True).stdout.split()


def run_tool(shell, report):
    """The tool's standard output, standard error and status."""
    args = " -l" if report == "log" else ""
    status = run(shell, f"ostrelin-info{args} >/tmp/out 2>/tmp/err")
    return read_bytes(shell, "/tmp/out"), read_bytes(shell, "/tmp/err"), status


def assert_run(got, want, what):
    """Compares a run's streams and status one by one, so that a failure
    names the one that differs and shows it whole."""
    for name, g, w in zip(("stdout", "stderr", "status"), got, want):
        assert g == w, f"{what}: {name} is {g!r}, not {w!r}"


@pytest.mark.parametrize("check", CHECKS)
def test_check(env, target, shell, check):
    # A board without the probe gets this host's text, which is the same
    # for ENOSPC wherever glibc or musl is the C library.
    enospc = shlex.quote(os.strerror(errno.ENOSPC))
    lines, _, status = shell.run(f"OSTRELIN_ENOSPC_TEXT={enospc} device-check {check}", **bounded())
    assert status == 0, "\n".join(lines) or f"device-check {check}: exit status {status}"
    kind, report = check.split(".")
    named = option(env, target, report)
    if kind == "report" and named is not None:
        assert_run(run_tool(shell, report), (named.encode(), b"", 0),
                   f"{report}, against the environment's options")


def test_the_device_is_as_the_environment_says(env, target, shell):
    lines, _, status = shell.run("command -v ostrelin-info", **bounded())
    assert status == 0, "ostrelin-info is not on the device's PATH"
    assert run(shell, "command -v device-check") == 0, \
        "device-check is not on the device's PATH (copy tests/device/device-check there)"
    tool = option(env, target, "tool")
    if tool is not None:
        assert lines == [tool]
    # The kernel's page size, which a program linked for smaller pages than
    # the kernel's cannot be loaded with.
    lines, _, status = shell.run("grep -m1 KernelPageSize /proc/self/smaps", **bounded())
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
    lint = subprocess.run([promtool, "check", "metrics"], input=text,
                          capture_output=True, timeout=bound("COMMAND"), check=False)
    assert (lint.stdout, lint.stderr, lint.returncode) == (b"", b"", 0)
    samples = [line for line in text.split(b"\n") if line and not line.startswith(b"#")]
    # The version report as test_check holds it to the property.
    out, err, status = run_tool(shell, "version")
    if status == 0:
        want = prometheus_text(out[:-1], comments=False)
    else:
        want = prometheus_text(None, "missing" if err.startswith(b"Unable") else
                               "empty" if err.endswith(b": No data\n") else "unreadable",
                               comments=False)
    assert samples == want.split(b"\n")[:-1]
