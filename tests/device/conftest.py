"""The device: the strategy of the labgrid environment's target brings it
to its shell, and the device checks run there; at the end it is powered
off.  The target is main, as in a board's environment, unless --target
names another (env/emulated.yaml has one for each boot path)."""

import os
import shlex
import shutil
import signal
import subprocess
import threading
import time

import pytest
import yaml
from labgrid.exceptions import NoDriverFoundError

from support.exposition import prometheus_text

RULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fleet",
                     "ostrelin-info.rules.yml")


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
    0.4.1 keeps it in _child and has no public way to it), so that other
    children may come and go.  A QEMU that ends before the driver has
    stored its process sends its only SIGCHLD too early: then a thread
    waits for the process to be stored and raises the signal again."""
    def exited(signum, frame):
        child = qemu._child
        if child is None:
            threading.Thread(target=resignal_when_known, args=(qemu,), daemon=True).start()
            return
        info = os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        if info is None:
            return
        how = ("was killed by signal" if info.si_code == os.CLD_KILLED
               else "exited with status")
        raise QEMUExited(f"QEMU {how} {info.si_status} before the checks ended")
    signal.signal(signal.SIGCHLD, exited)


def resignal_when_known(qemu):
    """SIGCHLD for the main thread once QEMUDriver has stored QEMU's
    process, which it does as soon as it has started it; after 10 s it
    gives up, and the boot's bound holds."""
    for _ in range(1000):
        if qemu._child is not None:
            signal.pthread_kill(threading.main_thread().ident, signal.SIGCHLD)
            return
        time.sleep(0.01)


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


def boot(target, strategy, boots=1):
    """Powers the device on and brings it to its shell.  An emulated device
    on an emulated host boots far slower than a board, so the test suite
    may give the boot longer than the environment does: one deadline from
    power-on to the shell, whatever the waits on the way (U-Boot's prompt,
    the kernel's start, the shell's prompt), none of which is cut shorter
    by a timeout of its own; a board that resets itself on the way
    (BOOTS, its boots until the shell) has the bound for each."""
    seconds = bound("BOOT")
    if seconds:
        seconds *= boots
        for driver, timeouts in BOOT_TIMEOUTS.items():
            try:
                found = target.get_driver(driver, activate=False)
            except NoDriverFoundError:
                continue
            for name in timeouts:
                setattr(found, name, seconds)
        signal.signal(signal.SIGALRM, boot_bound_passed)
        signal.setitimer(signal.ITIMER_REAL, float(seconds))
    try:
        strategy.transition("shell")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    return target.get_driver("ShellDriver")


def reboot(target, strategy, boots=1):
    """Powers the device off, its disks' writes flushed first, and boots
    it again: its shell."""
    run(target.get_driver("ShellDriver"), "sync")
    strategy.transition("off")
    return boot(target, strategy, boots)


@pytest.fixture(scope="session")
def shell(target, strategy):
    try:
        qemu = target.get_driver("QEMUDriver", activate=False)
    except NoDriverFoundError:
        qemu = None
    if qemu:
        watch_qemu(qemu)
    yield boot(target, strategy)
    if qemu:
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    strategy.transition("off")


def bounded():
    """shell.run's timeout: OSTRELIN_COMMAND_BOUND where the suite sets it,
    else labgrid's; a slow console (an emulated device on an emulated
    host) may need longer than labgrid's own bound."""
    seconds = bound("COMMAND")
    return {"timeout": seconds} if seconds else {}


def run(shell, command):
    """Runs COMMAND at the device's shell and returns its exit status."""
    _, _, status = shell.run(command, **bounded())
    return status


def read_bytes(shell, path, limit=8192):
    """The bytes of the file PATH on the device, LIMIT at the most."""
    lines, _, status = shell.run(f"od -An -v -tx1 -N {limit} {path}",
                                 **bounded())
    assert status == 0, f"od {path} failed: {lines}"
    return bytes.fromhex("".join(lines))


def option(env, target, name):
    """An option of the target, else of the environment, or None where
    neither names it."""
    # labgrid takes only a string as the default for a missing option.
    missing = "\0"
    value = env.config.get_target_option(target.name, name, missing)
    if value == missing:
        value = env.config.get_option(name, missing)
    return None if value == missing else value


# The updated devices' checks (test_update.py, test_rauc.py,
# test_mender.py) share what follows.


def fresh_disks(env, target, kind, disks=(("flash", "flash"), ("data", "data"))):
    """Each disk-NAME.img of the device that prepare KIND made, copied
    afresh from MADE.img for its first boot; the check is skipped where
    the target's options name no KIND."""
    if not option(env, target, kind):
        pytest.skip(f"the environment's target is not the {kind} device (its options name no {kind})")
    images = os.path.join(os.environ["LG_IMAGES"], kind)
    for disk, made in disks:
        shutil.copyfile(os.path.join(images, f"{made}.img"), os.path.join(images, f"disk-{disk}.img"))

ENV_NAMES = (b"ostrelin_bootloader_env_", b"ostrelin_bootloader_copy_", b"ostrelin_bootloader_update_")


def report(shell, what, sw_versions=True):
    """The tool's version, sw-versions (None unless SW_VERSIONS), the
    record and the export's samples, the environment's apart, as the
    device has them now, shown for the log."""
    assert run(shell, "ostrelin-info >/tmp/out") == 0
    version = read_bytes(shell, "/tmp/out")
    versions = read_bytes(shell, "/etc/sw-versions") if sw_versions else None
    assert run(shell, "ostrelin-info-export prometheus >/tmp/prom 2>/tmp/err") == 0, \
        read_bytes(shell, "/tmp/err")
    samples = [line for line in read_bytes(shell, "/tmp/prom").split(b"\n")
               if line and not line.startswith(b"#")]
    env = [s for s in samples if s.startswith(ENV_NAMES)]
    print(f"{what}: ostrelin-info prints {version!r}" + (f"; sw-versions {versions!r}" if sw_versions else ""))
    for sample in samples:
        print(f"  {sample.decode()}")
    return version, versions, [s for s in samples if s not in env], env


def expected(booted, installed=None, pending=False):
    text = prometheus_text(booted.encode(), comments=False,
                           installed=installed and installed.encode(), pending=pending)
    return text.split(b"\n")[:-1]


def expected_env(copy, trial, boots, rolled_back):
    """The samples of U-Boot's environment, read with a good CRC."""
    return [b"ostrelin_bootloader_env_success 1",
            b'ostrelin_bootloader_env_failure{reason="config"} 0',
            b'ostrelin_bootloader_env_failure{reason="crc"} 0',
            b'ostrelin_bootloader_env_failure{reason="unreadable"} 0',
            f'ostrelin_bootloader_copy_info{{copy="{copy}"}} 1'.encode(),
            f"ostrelin_bootloader_update_trial {trial}".encode(),
            f"ostrelin_bootloader_update_trial_boots {boots}".encode(),
            f"ostrelin_bootloader_update_rolled_back {rolled_back}".encode()]


def console_of(pytestconfig, target):
    """TARGET's console log, which labgrid writes (--lg-log), where the
    board's own lines say what its boot did."""
    log = pytestconfig.getoption("lg_log")
    if not log:
        pytest.fail("the check reads the board's lines from its console log: run it with --lg-log")
    return os.path.join(log, f"console_{target.name}")


@pytest.fixture(scope="session")
def console(pytestconfig, target):
    return console_of(pytestconfig, target)


def console_lines(console, mark, prefix):
    """The lines that start with PREFIX on the console log CONSOLE from
    its byte MARK on, shown for the log."""
    with open(console, "rb") as log:
        log.seek(mark)
        text = log.read().replace(b"\r", b"").decode(errors="replace")
    lines = [line for line in text.split("\n") if line.startswith(prefix)]
    for line in lines:
        print(f"  {line}")
    return lines


def fallback_lines(tried, back, version):
    """The board's own lines as it boots copy TRIED on trial bootlimit (3)
    times, which does not start, and then falls back to copy BACK, which
    starts VERSION."""
    trials = [[f"board: bootloader_copy={tried} upgrade_available=1 bootcount={n - 1}",
               f"board: update on trial, boot {n} of 3",
               f"board: copy {tried} does not start, resetting"] for n in (1, 2, 3)]
    return sum(trials, []) + [
        f"board: bootloader_copy={tried} upgrade_available=1 bootcount=3",
        f"board: copy {tried} did not come up in 3 boots, rolling back",
        f"board: copy {back} starts, version {version}"]


def reboot_logged(target, strategy, console, boots=1, prefix="board: "):
    """The device rebooted (BOOTS times by itself before its shell), and
    the board's own lines (PREFIX ...) on the console during that."""
    mark = os.path.getsize(console)
    shell = reboot(target, strategy, boots)
    print("rebooted; the board's lines on the console:")
    return shell, console_lines(console, mark, prefix)


def assert_alerts(samples, tmp_path, alerts):
    """The shipped rules, on the device's samples as a Prometheus that
    scrapes it would hold them, fire ALERTS (each alert's name, and the
    labels and summary of each that fires, or none: it must not fire)."""
    series = []
    for sample in samples:
        name_labels, value = sample.decode().rsplit(" ", 1)
        name, _, labels = name_labels.partition("{")
        labels = ", ".join(filter(None, [labels.rstrip("}"), 'instance="device"', 'job="node"']))
        series.append({"series": f"{name}{{{labels}}}", "values": f"{value}x20"})
    tests = {"rule_files": [os.path.abspath(RULES)], "evaluation_interval": "1m", "tests": [{
        "interval": "1m", "input_series": series,
        "alert_rule_test": [
            {"eval_time": "15m", "alertname": name, "exp_alerts": [
                {"exp_labels": {"instance": "device", "job": "node", **labels},
                 "exp_annotations": {"summary": summary}} for labels, summary in fired]}
            for name, fired in alerts.items()]}]}
    (tmp_path / "rules.test.yml").write_text(yaml.safe_dump(tests))
    promtool = os.environ.get("OSTRELIN_PROMTOOL") or shutil.which("promtool")
    checked = subprocess.run([promtool, "test", "rules", str(tmp_path / "rules.test.yml")],
                             capture_output=True, timeout=bound("COMMAND"), check=False)
    assert checked.returncode == 0, checked.stdout.decode() + checked.stderr.decode()
