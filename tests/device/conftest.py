"""The device: the strategy of the labgrid environment's target brings it
to its shell, and the device checks run there; at the end it is powered
off.  The target is main, as in a board's environment, unless --target
names another (env/emulated.yaml has one for each boot path)."""

import os
import shlex
import signal

import pytest
from labgrid.exceptions import NoDriverFoundError


def bound(name):
    """The suite's bound NAME in seconds, which CTest sets (CMakeLists.txt
    reads them, with their defaults), or None: a board's checks run by
    hand leave them unset, and labgrid's own timeouts stand."""
    value = os.environ.get(f"OSTRELIN_{name}_BOUND")
    return int(value) if value else None

# The drivers' settings that bound a step of the boot.
BOOT_TIMEOUTS = {
    "UBootDriver": ("login_timeout", "boot_timeout"),
    "ShellDriver": ("login_timeout",),
}


class QEMUExited(Exception):
    pass


class BootBoundPassed(Exception):
    pass


def boot_bound_passed(signum, frame):
    raise BootBoundPassed("the device did not reach its shell within "
                          f"OSTRELIN_BOOT_BOUND, {bound('BOOT')} s")


def watch_qemu(qemu):
    """labgrid's QEMUDriver waits for QEMU to connect to the console, and
    would wait the whole boot bound for a QEMU that has died: its end
    raises at once, with its status (QEMU's own message is on stderr).
    Only QEMU's own end counts, found by the driver's process (labgrid
    0.4.1 keeps it in _child), so that other children may come and go."""
    def exited(signum, frame):
        child = qemu._child
        if child is None:
            return
        info = os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        if info is None:
            return
        how = ("was killed by signal" if info.si_code == os.CLD_KILLED
               else "exited with status")
        raise QEMUExited(f"QEMU {how} {info.si_status} before the checks ended")
    signal.signal(signal.SIGCHLD, exited)


def pytest_addoption(parser):
    parser.addoption("--target", default="main",
                     help="the environment's target to check (default: main)")
    parser.addoption("--images", metavar="DIR",
                     help="the emulated device's images, which prepare made, with the "
                          "settings of env/emulated.yaml in DIR/images.env; a setting "
                          "already in the environment stands")


def pytest_configure(config):
    """The images' settings, before labgrid (whose own hook comes last)
    reads the environment's file, which names them."""
    images = config.getoption("images")
    if not images:
        return
    with open(os.path.join(images, "images.env")) as settings:
        for line in settings:
            for word in shlex.split(line, comments=True):
                name, _, value = word.partition("=")
                os.environ.setdefault(name, value)


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    """Where a check failed, the end of the device's console log, which
    says what the device did last."""
    log = config.getoption("lg_log")
    if exitstatus in (0, 5) or not log:
        return
    path = os.path.join(log, f"console_{config.getoption('target')}")
    try:
        with open(path, "rb") as console:
            lines = console.read().replace(b"\r", b"").split(b"\n")[-21:]
    except OSError as e:
        lines = [f"(cannot read it: {e.strerror})".encode()]
    terminalreporter.section(f"the end of the console log, {path}")
    terminalreporter.write_line(b"\n".join(lines).decode(errors="replace"))


@pytest.fixture(scope="session")
def target(env, pytestconfig):
    name = pytestconfig.getoption("target")
    if name not in env.config.get_targets():
        pytest.exit(f"the environment has no target {name}", returncode=1)
    return env.get_target(name)


@pytest.fixture(scope="session")
def shell(target, strategy):
    # An emulated device on an emulated host boots far slower than a board,
    # so the test suite may give the boot longer than the environment does:
    # one deadline from power-on to the shell, whatever the waits on the way
    # (U-Boot's prompt, the kernel's start, the shell's prompt), none of
    # which is cut shorter by a timeout of its own.
    boot = bound("BOOT")
    if boot:
        for driver, timeouts in BOOT_TIMEOUTS.items():
            try:
                found = target.get_driver(driver, activate=False)
            except NoDriverFoundError:
                continue
            for name in timeouts:
                setattr(found, name, boot)
        signal.signal(signal.SIGALRM, boot_bound_passed)
    try:
        qemu = target.get_driver("QEMUDriver", activate=False)
    except NoDriverFoundError:
        qemu = None
    if qemu:
        watch_qemu(qemu)
    if boot:
        signal.setitimer(signal.ITIMER_REAL, float(boot))
    try:
        strategy.transition("shell")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    yield target.get_driver("ShellDriver")
    if qemu:
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    strategy.transition("off")
