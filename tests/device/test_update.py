"""The updated device, as a board with two copies of its bootloader
updates them: SWUpdate writes the copy that does not run and, through
U-Boot's environment (libubootenv, /etc/fw_env.config as
doc/updates.md gives it), selects it on trial; the board's own boot script counts its
boots and falls back to the other copy past its limit; and the export
reads the environment to say which copy booted, whether an update is on
trial and whether the last one rolled back.  Its target (uboot-update in
env/emulated.yaml, whose options say update) boots by that script alone;
prepare's bundles, made from doc/updates.md's sw-description, write copy a
or copy b (SWUpdate's -e stable,copy-a or copy-b) and the record of what
they installed on the data disk, which stays across boots."""


import pytest

from conftest import (assert_alerts, bounded, expected, expected_env, fallback_lines, fresh_disks,
                      read_bytes, reboot_logged, report, run)
from support.questions import CURRENT

# The copy that the device boots first, with a space, which sw-versions
# holds as \x20 after its '=', and what the bundles install: the fleet's
# current version, and a newer one.
BOOTED = "2025.04 ostrelin-1"
HELD = "=2025.04\\x20ostrelin-1"
UPDATE = CURRENT
OTHER = "2025.10-ostrelin-3"
KERNEL_LINE = "kernel 6.1.0\n"


@pytest.fixture(scope="session", autouse=True)
def disks(env, target):
    """The device's flash and data disk as prepare made them, before its
    first boot."""
    fresh_disks(env, target, "update")


def swupdate(shell, bundle, copy, dry_run=False):
    """SWUpdate's exit status for the bundle written as COPY (or for a dry
    run of it, which installs nothing), through U-Boot's environment, and
    its lines that say what it did with each image."""
    status = run(shell, f"swupdate {'-n ' if dry_run else ''}-v -B uboot -k /etc/swupdate/public.pem "
                        f"-e stable,copy-{copy} -i /bundles/{bundle}.swu >/tmp/swupdate.log 2>&1")
    lines, _, _ = shell.run("grep -E 'skipping|installer for|Installing|successful|nothing to install|"
                            "bootloader interface|ERROR' /tmp/swupdate.log", **bounded())
    print(f"swupdate{' -n' if dry_run else ''} {bundle}.swu as copy {copy}: exit status {status}")
    for line in lines:
        print(f"  {line}")
    return status, "\n".join(lines)


def test_update_follows_what_booted(target, strategy, shell, console, tmp_path):
    # The first boot: the flashed sw-versions named another bootloader, so
    # SWUpdate would have installed the copy that runs; the line from what
    # booted makes it skip it.  The board's script wrote its environment.
    version, versions, samples, env = report(shell, "first boot")
    assert version == f"{BOOTED}\n".encode()
    assert versions == f"bootloader {HELD}\n{KERNEL_LINE}".encode()
    assert samples == expected(BOOTED)
    assert env == expected_env("a", 0, 0, 0)
    # With the file as it was flashed, SWUpdate would write the copy that
    # runs again, as a dry run says; the init script puts the line back.
    assert read_bytes(shell, "/etc/sw-versions.flashed") == \
        f"bootloader 2024.10-ostrelin-9\n{KERNEL_LINE}".encode()
    assert run(shell, "cp /etc/sw-versions.flashed /etc/sw-versions") == 0
    status, log = swupdate(shell, "booted", "b", dry_run=True)
    assert status == 0 and "Found installer for stream bootloader.img dummy" in log
    assert run(shell, "/etc/init.d/S79ostrelin-info-sw-versions start") == 0
    assert read_bytes(shell, "/etc/sw-versions") == versions

    # (1) An update of the copy that does not run: installed, selected on
    # trial, booted and counted, then confirmed.
    status, log = swupdate(shell, "update", "b")
    assert status == 0 and "SWUPDATE successful" in log, log
    _, _, samples, env = report(shell, "installed, before the reboot")
    assert samples == expected(BOOTED, UPDATE, pending=True)
    assert env == expected_env("b", 1, 0, 0)
    shell, lines = reboot_logged(target, strategy, console)
    assert lines == ["board: bootloader_copy=b upgrade_available=1 bootcount=0",
                     "board: update on trial, boot 1 of 3",
                     f"board: copy b starts, version {UPDATE}"]
    version, versions, samples, env = report(shell, "on trial")
    assert version == f"{UPDATE}\n".encode()
    assert versions == f"bootloader ={UPDATE}\n{KERNEL_LINE}".encode()
    assert samples == expected(UPDATE, UPDATE)
    assert env == expected_env("b", 1, 1, 0)
    assert run(shell, "confirm-update") == 0
    assert report(shell, "confirmed")[3] == expected_env("b", 0, 0, 0)
    shell, lines = reboot_logged(target, strategy, console)
    assert lines == ["board: bootloader_copy=b upgrade_available=0 bootcount=0",
                     f"board: copy b starts, version {UPDATE}"]

    # (3) A bundle of what booted, for the other copy: skipped, and the
    # selection stays, since it goes with the copy.
    status, log = swupdate(shell, "update", "a")
    assert f"bootloader(={UPDATE}) already installed, skipping..." in log
    # Debian's SWUpdate fails a bundle of which it skips every image.
    assert status == 1 and "Found nothing to install" in log
    assert report(shell, "the same bundle again")[3] == expected_env("b", 0, 0, 0)

    # (2) An update whose copy does not start: the board tries it bootlimit
    # times and falls back to the copy that ran, by itself.
    status, log = swupdate(shell, "broken", "a")
    assert status == 0 and "SWUPDATE successful" in log, log
    shell, lines = reboot_logged(target, strategy, console, boots=4)
    assert lines == fallback_lines("a", "b", UPDATE)
    version, versions, samples, env = report(shell, "rolled back")
    assert version == f"{UPDATE}\n".encode()
    assert versions == f"bootloader ={UPDATE}\n{KERNEL_LINE}".encode()
    assert read_bytes(shell, "$(cat /etc/record-folder)/bootloader-installed") == f"={OTHER}\n".encode()
    assert samples == expected(UPDATE, OTHER)
    assert env == expected_env("b", 0, 4, 1)
    # The confirming step leaves a rollback as it is.
    assert run(shell, "confirm-update") == 0
    assert report(shell, "the rollback, after the confirming step")[3] == env
    # BootloaderUpdateRolledBack fires for it, and not
    # BootloaderUpdateNotBooted, which the rollback explains.
    assert_alerts(samples + env, tmp_path, {
        "BootloaderUpdateRolledBack": [
            ({"severity": "warning", "copy": "b"},
             "device's bootloader update did not come up: U-Boot rolled back to copy b")],
        "BootloaderUpdateNotBooted": []})
