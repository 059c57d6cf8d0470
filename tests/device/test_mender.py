"""The updated device with Debian's arm64 Mender client in standalone
mode (mender install, the reboot, mender commit, mender rollback) and the
build's update module for the bootloader: it writes the copy that does
not run and selects it on trial in U-Boot's environment, the board's boot
script counts the trial's boots and falls back past its limit, and the
commit is judged by the version that booted.  Its target (uboot-mender in
env/emulated.yaml, whose options say mender) boots by the same script as
the SWUpdate check's; prepare's artifacts, made with doc/updates.md's
commands and signed with the suite's key, are in /artifacts; Mender's
state and the record are on the data disk, which stays across boots."""


import pytest

from conftest import (assert_alerts, bounded, expected, expected_env, fallback_lines, fresh_disks,
                      read_bytes, reboot_logged, report, run)
from support.questions import CURRENT

BOOTED = "2025.04 ostrelin-1"
UPDATE = CURRENT
OTHER = "2025.10-ostrelin-3"
MODULE = '"/usr/share/mender/modules/v3/ostrelin-bootloader": '
# Mender's lines that say nothing of the update: a standalone device has
# no server, and no configuration file but the key's.
NOISE = ("server URL", "Loaded configuration file", "is not set in the Mender configuration",
         "No configuration files present", "No dual rootfs configuration")


@pytest.fixture(scope="session", autouse=True)
def disks(env, target):
    """The device's flash and data disk as prepare made them, before its
    first boot."""
    fresh_disks(env, target, "mender")


def mender(shell, command):
    """Mender's exit status for COMMAND in standalone mode, and its lines
    that say what it and the module did, without the time stamps."""
    status = run(shell, f"mender --no-syslog {command} >/tmp/mender.log 2>&1")
    text = read_bytes(shell, "/tmp/mender.log", limit=65536).decode(errors="replace")
    lines = []
    for line in text.replace("\r", "").split("\n"):
        line = line.lstrip(".")
        if not line or line.startswith(("0%", "|")) or any(n in line for n in NOISE):
            continue
        if ' msg="' in line:
            level = line.split(" level=", 1)[1].split(" ", 1)[0]
            line = f"{level}: " + line.split(' msg="', 1)[1].rstrip('"').replace('\\"', '"')
            line = line.replace(f"Output (stderr) from command {MODULE}", "")
        lines.append(line)
    print(f"mender {command}: exit status {status}")
    for line in lines:
        print(f"  {line}")
    return status, lines


def inventory(shell):
    lines, _, status = shell.run("/usr/share/mender/inventory/mender-inventory-ostrelin-bootloader",
                                 **bounded())
    print("inventory:", lines)
    assert status == 0
    return lines


def test_mender_judges_what_booted(target, strategy, shell, console, tmp_path):
    # The first boot: the board's script wrote its environment; nothing
    # has been installed.
    version, _, samples, env = report(shell, "first boot", sw_versions=False)
    assert version == f"{BOOTED}\n".encode()
    assert samples == expected(BOOTED)
    assert env == expected_env("a", 0, 0, 0)
    assert inventory(shell) == [f"bootloader_version={BOOTED}", "bootloader_copy=a",
                                "bootloader_upgrade_available=0", "bootloader_bootcount=0"]

    # (1) An update of the copy that does not run: written, selected on
    # trial, a reboot asked; booted and counted, then committed.
    status, lines = mender(shell, "install --reboot-exit-code /artifacts/update.mender")
    assert status == 4, lines
    assert f"info: ostrelin-bootloader: wrote {UPDATE} to copy b (/dev/vda2), selected on trial" in lines
    assert "At least one payload requested a reboot of the device it updated." in lines
    _, _, samples, env = report(shell, "installed, before the reboot", sw_versions=False)
    assert samples == expected(BOOTED, UPDATE, pending=True)
    assert env == expected_env("b", 1, 0, 0)
    shell, lines = reboot_logged(target, strategy, console)
    assert lines == ["board: bootloader_copy=b upgrade_available=1 bootcount=0",
                     "board: update on trial, boot 1 of 3",
                     f"board: copy b starts, version {UPDATE}"]
    version, _, samples, env = report(shell, "on trial", sw_versions=False)
    assert version == f"{UPDATE}\n".encode()
    assert samples == expected(UPDATE, UPDATE)
    assert env == expected_env("b", 1, 1, 0)
    status, lines = mender(shell, "commit")
    assert status == 0 and f"info: ostrelin-bootloader: booted {UPDATE}: committed" in lines, lines
    _, _, samples, env = report(shell, "committed", sw_versions=False)
    assert samples == expected(UPDATE, UPDATE)
    assert env == expected_env("b", 0, 0, 0)
    assert inventory(shell) == [f"bootloader_version={UPDATE}", "bootloader_copy=b",
                                "bootloader_upgrade_available=0", "bootloader_bootcount=0"]
    provides, _, _ = shell.run("mender --no-syslog show-provides 2>/dev/null", **bounded())
    print("show-provides:", provides)
    assert f"rootfs-image.bootloader.version={UPDATE}" in provides

    # (3) The same artifact again: its version is the one that booted, so
    # the module writes nothing and asks for no reboot.
    status, lines = mender(shell, "install --reboot-exit-code /artifacts/update.mender")
    assert status == 0, lines
    assert f"info: ostrelin-bootloader: {UPDATE} is the version that booted: not written, no reboot" \
        in lines
    _, _, _, env = report(shell, "the same artifact again", sw_versions=False)
    assert env == expected_env("b", 0, 0, 0)
    status, lines = mender(shell, "commit")
    assert status == 0, lines

    # (2) An update whose copy does not start: the board tries it bootlimit
    # times and falls back by itself; the commit is refused with both
    # versions, and Mender rolls back at once, which leaves the copy that
    # runs selected and the board's count, so the rollback alert fires.
    status, lines = mender(shell, "install --reboot-exit-code /artifacts/broken.mender")
    assert status == 4, lines
    assert f"info: ostrelin-bootloader: wrote {OTHER} to copy a (/dev/vda1), selected on trial" in lines
    shell, lines = reboot_logged(target, strategy, console, boots=4)
    assert lines == fallback_lines("a", "b", UPDATE)
    version, _, samples, env = report(shell, "rolled back by the board", sw_versions=False)
    assert version == f"{UPDATE}\n".encode()
    assert samples == expected(UPDATE, OTHER)
    assert env == expected_env("b", 0, 4, 1)
    status, lines = mender(shell, "commit")
    assert status == 1, lines
    assert f"info: ostrelin-bootloader: booted {UPDATE}, the artifact's is {OTHER}: not committing" \
        in lines
    assert "info: ostrelin-bootloader: copy b selected again" in lines
    # Mender rolled back the refused commit itself: nothing is left to
    # roll back.
    status, lines = mender(shell, "rollback")
    assert status == 2 and "error: There is nothing to commit" in lines, lines
    artifact, _, _ = shell.run("mender --no-syslog show-artifact 2>/dev/null", **bounded())
    print("show-artifact:", artifact)
    assert artifact == [f"bootloader-{UPDATE}"]
    _, _, samples, env = report(shell, "after mender's rollback", sw_versions=False)
    assert read_bytes(shell, "$(cat /etc/record-folder)/bootloader-installed") == f"={OTHER}\n".encode()
    assert samples == expected(UPDATE, OTHER)
    assert env == expected_env("b", 0, 4, 1)
    # BootloaderUpdateRolledBack fires for it, and not
    # BootloaderUpdateNotBooted, which the rollback explains.
    assert_alerts(samples + env, tmp_path, {
        "BootloaderUpdateRolledBack": [
            ({"severity": "warning", "copy": "b"},
             "device's bootloader update did not come up: U-Boot rolled back to copy b")],
        "BootloaderUpdateNotBooted": []})
