"""The RAUC device: Debian's RAUC, set up as doc/updates.md's system.conf
says, updates the bootloader of a board whose boot ROM boots what the
flash's first partition entry points at (a boot-mbr-switch slot), with
the project's install hook, which decides by what booted.  Its target
(uboot-rauc in env/emulated.yaml, whose options say rauc) boots by the
ROM's stand-in alone (boot-rom.cmd); then the same board wrongly fused
(the target that its option rauc_fused names), whose ROM ignores the
switch.  The bundle, made from doc/updates.md's manifest with the hook,
installs the fleet's current version over the one that the board boots
first; RAUC's slot status and the record stay across boots on the data
disk."""

import signal

import pytest

from conftest import (assert_alerts, boot, bounded, console_lines, console_of, expected, fresh_disks,
                      option, read_bytes, reboot_logged, report, run, watch_qemu)
from support.questions import CURRENT

# The copy that the board boots first, with a space, which sw-versions
# holds as \x20 after its '=', and the bundle's.
BOOTED = "2025.04 ostrelin-1"
HELD = "=2025.04\\x20ostrelin-1"
UPDATE = CURRENT
# The first partition's two places, in sectors: the region's halves.
FIRST, SECOND = 2048, 2048 + 32768
HOOK = "ostrelin-info-rauc-hook: "
# The flash up to the boot partition: the partition table and the region.
REGION_END = (FIRST + 2 * 32768) * 512


@pytest.fixture(scope="session", autouse=True)
def disks(env, target):
    """The boards' flashes and data disks as prepare made them, before
    their first boots."""
    fresh_disks(env, target, "rauc", (("flash", "flash"), ("flash-fused", "flash-fused"),
                                       ("data", "data"), ("data-fused", "data")))


def service_ready(shell):
    """RAUC's service, which the device's init starts, on the system bus:
    rauc status, shown for the log.  It is asked 40 times at the most, a
    failed call taking about 0.26 s on the emulated device: about 20 s."""
    status = run(shell, "i=0; until rauc status >/dev/null 2>&1 || [ $i -ge 40 ]; do "
                        "sleep 0.25; i=$((i + 1)); done; rauc status >/tmp/status 2>&1")
    lines, _, _ = shell.run("cat /tmp/status", **bounded())
    print(f"rauc status: exit status {status}")
    for line in lines:
        print(f"  {line}")
    assert status == 0, lines


def install(shell, bundle="update"):
    """rauc install's exit status for the bundle, and the lines of RAUC's
    service log (its output, with the hook's) that the install added,
    shown for the log with rauc install's own."""
    status = run(shell, "wc -c </var/log/rauc.log >/tmp/mark; "
                        f"rauc install /bundles/{bundle}.raucb >/tmp/install 2>&1")
    printed, _, _ = shell.run("cat /tmp/install", **bounded())
    logged, _, _ = shell.run("tail -c +$(($(cat /tmp/mark) + 1)) /var/log/rauc.log", **bounded())
    print(f"rauc install {bundle}.raucb: exit status {status}")
    for line in printed:
        print(f"  {line}")
    print("  RAUC's service log:")
    for line in logged:
        print(f"    {line}")
    return status, logged


def slot_status(shell):
    """rauc status --detailed, shown for the log: its lines."""
    assert run(shell, "rauc status --detailed >/tmp/status 2>&1") == 0
    lines, _, _ = shell.run("cat /tmp/status", **bounded())
    print("rauc status --detailed:")
    for line in lines:
        print(f"  {line}")
    return lines


def first_partition(shell):
    """Where the flash's first partition entry points, in sectors."""
    assert run(shell, "dd if=/dev/vda of=/tmp/entry bs=1 skip=446 count=16 2>/dev/null") == 0
    entry = read_bytes(shell, "/tmp/entry")
    start = int.from_bytes(entry[8:12], "little")
    print(f"the first partition entry: {entry.hex(' ')}, start {start}")
    return start


def region_hash(shell):
    """The SHA-256 of the flash's partition table and region."""
    lines, _, status = shell.run(f"head -c {REGION_END} /dev/vda | sha256sum", **bounded())
    assert status == 0, lines
    return lines[0].split()[0]


def record(shell):
    return read_bytes(shell, "$(cat /etc/record-folder)/bootloader-installed")


def test_switch_boots_what_was_written(target, strategy, shell, console):
    # The first boot: the ROM boots the first half, where the entry points.
    assert console_lines(console, 0, "rom: ") == [
        "rom: the first partition starts at sector 0x800",
        f"rom: the bootloader there starts, version {BOOTED}"]
    service_ready(shell)
    version, _, samples, env = report(shell, "first boot", sw_versions=False)
    assert version == f"{BOOTED}\n".encode()
    assert samples == expected(BOOTED) and env == []
    assert first_partition(shell) == FIRST

    # (1) The bundle installs to the inactive half and switches the entry
    # to it; after the reboot that half boots.
    status, log = install(shell)
    assert status == 0
    assert f"{HOOK}bootloader ={UPDATE} did not boot ({HELD} did): writing" in log, log
    assert f"{HOOK}bootloader ={UPDATE} written to the second half of /dev/vda, " \
        "which its partition table now boots" in log, log
    assert first_partition(shell) == SECOND
    assert record(shell) == f"={UPDATE}\n".encode()
    assert report(shell, "installed, before the reboot", sw_versions=False)[2] == \
        expected(BOOTED, UPDATE, pending=True)
    shell, lines = reboot_logged(target, strategy, console, prefix="rom: ")
    assert lines == ["rom: the first partition starts at sector 0x8800",
                     f"rom: the bootloader there starts, version {UPDATE}"]
    service_ready(shell)
    version, _, samples, env = report(shell, "after the reboot", sw_versions=False)
    assert version == f"{UPDATE}\n".encode()
    assert samples == expected(UPDATE, UPDATE) and env == []
    # RAUC kept its slot status on the data disk across the boot.
    assert "status=ok" in [line.strip() for line in slot_status(shell)]

    # (2) The same bundle again: RAUC, which would install it again
    # (install-same, by default), runs the hook, and the hook writes
    # nothing, since it booted.
    before = region_hash(shell)
    status, log = install(shell)
    assert status == 0
    assert f"{HOOK}bootloader ={UPDATE} booted: not written" in log, log
    assert any(line.endswith("Running slot hook 'slot-install' for bootloader.0") for line in log), log
    assert not [line for line in log if "Skipping update" in line], log
    assert region_hash(shell) == before
    assert first_partition(shell) == SECOND
    assert record(shell) == f"={UPDATE}\n".encode()
    assert report(shell, "the same bundle again", sw_versions=False)[2] == expected(UPDATE, UPDATE)
    # RAUC says ok for the image that the hook did not write.
    assert "status=ok" in [line.strip() for line in slot_status(shell)]


@pytest.fixture
def fused(env, target, strategy, shell, pytestconfig):
    """The board wrongly fused, booted to its shell once the first board is
    off, with its console log; powered off at the end."""
    board = env.get_target(option(env, target, "rauc_fused"))
    strategy.transition("off")
    board_strategy = board.get_driver("Strategy")
    watch_qemu(board.get_driver("QEMUDriver", activate=False))
    try:
        yield board, board_strategy, boot(board, board_strategy), console_of(pytestconfig, board)
    finally:
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        board_strategy.transition("off")


def test_switch_ignored_is_seen(fused, tmp_path):
    board, board_strategy, shell, console = fused
    fuse = "rom: fused to boot the first half of the region, at sector 0x800"
    assert console_lines(console, 0, "rom: ") == [
        fuse, f"rom: the bootloader there starts, version {BOOTED}"]
    service_ready(shell)

    # (3) RAUC writes the inactive half and switches, as on the first
    # board; the ROM boots the first half all the same.
    status, log = install(shell)
    assert status == 0
    assert f"{HOOK}bootloader ={UPDATE} written to the second half of /dev/vda, " \
        "which its partition table now boots" in log, log
    assert first_partition(shell) == SECOND
    shell, lines = reboot_logged(board, board_strategy, console, prefix="rom: ")
    assert lines == [fuse, f"rom: the bootloader there starts, version {BOOTED}"]
    service_ready(shell)
    version, _, samples, env = report(shell, "the switch did not take", sw_versions=False)
    assert version == f"{BOOTED}\n".encode()
    assert samples == expected(BOOTED, UPDATE) and env == []
    # RAUC says ok for what it wrote, which did not boot.
    assert "status=ok" in [line.strip() for line in slot_status(shell)]
    assert_alerts(samples, tmp_path, {
        "BootloaderUpdateNotBooted": [
            ({"severity": "warning"},
             "device booted a bootloader other than the one its last update installed")],
        "BootloaderUpdateRolledBack": []})
    # The same bundle again is written again, by what booted, where RAUC's
    # status alone (install-same=false) would skip it: to the first half,
    # which this ROM boots.
    status, log = install(shell)
    assert status == 0
    assert f"{HOOK}bootloader ={UPDATE} did not boot ({HELD} did): writing" in log, log
    assert f"{HOOK}bootloader ={UPDATE} written to the first half of /dev/vda, " \
        "which its partition table now boots" in log, log
    assert first_partition(shell) == FIRST
    shell, lines = reboot_logged(board, board_strategy, console, prefix="rom: ")
    assert lines == [fuse, f"rom: the bootloader there starts, version {UPDATE}"]
    version, _, samples, env = report(shell, "written again", sw_versions=False)
    assert version == f"{UPDATE}\n".encode()
    assert samples == expected(UPDATE, UPDATE) and env == []
