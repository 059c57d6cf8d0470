"""The device: the strategy of the labgrid environment's target brings it
to its shell, and the device checks run there; at the end it is powered
off.  The target is main, as in a board's environment, unless --target
names another (env/emulated.yaml has one for each boot path)."""

import os
import signal
import sys

import pytest
from labgrid.exceptions import NoDriverFoundError

# The export's mapping, which the fleet tests share.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


# The suite's bounds, in seconds, which CTest sets (CMakeLists.txt reads
# them, with their defaults); a board's checks run by hand leave them
# unset, and labgrid's own timeouts stand.
BOOT_BOUND = os.environ.get("OSTRELIN_BOOT_BOUND")
COMMAND_BOUND = os.environ.get("OSTRELIN_COMMAND_BOUND")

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
                          f"OSTRELIN_BOOT_BOUND, {BOOT_BOUND} s")


def qemu_exited(signum, frame):
    """labgrid's QEMUDriver waits for QEMU to connect to the console, and
    would wait the whole boot bound for a QEMU that has died: its end
    raises at once, with its status (QEMU's own message is on stderr)."""
    info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    if info is None:
        return
    how = ("was killed by signal" if info.si_code == os.CLD_KILLED
           else "exited with status")
    raise QEMUExited(f"QEMU {how} {info.si_status} before the checks ended")


def pytest_addoption(parser):
    parser.addoption("--target", default="main",
                     help="the environment's target to check (default: main)")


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
    bound = BOOT_BOUND
    if bound:
        for driver, timeouts in BOOT_TIMEOUTS.items():
            try:
                found = target.get_driver(driver, activate=False)
            except NoDriverFoundError:
                continue
            for name in timeouts:
                setattr(found, name, int(bound))
        signal.signal(signal.SIGALRM, boot_bound_passed)
    # On an emulated device QEMU is the test's only child, so any child's
    # end is QEMU's; a board's power commands are children too, so there
    # labgrid's own timeouts stand.
    try:
        target.get_driver("QEMUDriver", activate=False)
        emulated = True
    except NoDriverFoundError:
        emulated = False
    if emulated:
        signal.signal(signal.SIGCHLD, qemu_exited)
    if bound:
        signal.setitimer(signal.ITIMER_REAL, float(bound))
    try:
        strategy.transition("shell")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    yield target.get_driver("ShellDriver")
    if emulated:
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    strategy.transition("off")
