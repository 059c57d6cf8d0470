"""The updated device: SWUpdate decides a bootloader's update on the
version that booted, which ostrelin-info-sw-versions.init writes into
/etc/sw-versions at boot, and the export says whether the last update
booted.  Its target (uboot-update in env/emulated.yaml, whose options say
update) boots U-Boot, which takes the version from copy a of the
bootloader, on the first partition of the device's flash; prepare's
bundles, made from the README's sw-description, write copy a or copy b
(SWUpdate's -e stable,copy-a or copy-b), and the record of what they
installed on the data disk, which stays across boots."""

import os
import shutil
import subprocess

import pytest
import yaml

from conftest import bound, bounded, option, read_bytes, reboot, run
from support.exposition import prometheus_text

# The copy that the device boots first, with a space, which sw-versions
# holds as \x20 after its '=', and what the bundles install.
BOOTED = "2025.04 ostrelin-1"
HELD = "=2025.04\\x20ostrelin-1"
UPDATE = "2025.04-ostrelin-2"
OTHER = "2025.10-ostrelin-3"
KERNEL_LINE = "kernel 6.1.0\n"
RULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fleet",
                     "ostrelin-info.rules.yml")


@pytest.fixture(scope="session", autouse=True)
def disks(env, target):
    """The device's flash and data disk as prepare made them, before its
    first boot."""
    if not option(env, target, "update"):
        pytest.skip("the environment's target is no updated device (its options name no update)")
    images = os.path.join(os.environ["LG_IMAGES"], "update")
    for disk in ("flash", "data"):
        shutil.copyfile(os.path.join(images, f"{disk}.img"), os.path.join(images, f"disk-{disk}.img"))


def swupdate(shell, bundle, copy="a", dry_run=False):
    """SWUpdate's exit status for the bundle written as COPY (or for a dry
    run of it, which installs nothing), and its lines that say what it did
    with each image."""
    status = run(shell, f"swupdate {'-n ' if dry_run else ''}-v -k /etc/swupdate/public.pem "
                        f"-e stable,copy-{copy} -i /bundles/{bundle}.swu >/tmp/swupdate.log 2>&1")
    lines, _, _ = shell.run("grep -E 'skipping|installer for|Installing|successful|nothing to install|"
                            "install_boot_environment|ERROR' /tmp/swupdate.log", **bounded())
    print(f"swupdate{' -n' if dry_run else ''} {bundle}.swu as copy {copy}: exit status {status}")
    for line in lines:
        print(f"  {line}")
    return status, lines


def report(shell, what):
    """The tool's version, sw-versions and the export's samples, as the
    device has them now, shown for the log."""
    assert run(shell, "ostrelin-info >/tmp/out") == 0
    version = read_bytes(shell, "/tmp/out")
    versions = read_bytes(shell, "/etc/sw-versions")
    assert run(shell, "ostrelin-info-export prometheus >/tmp/prom 2>/tmp/err") == 0, \
        read_bytes(shell, "/tmp/err")
    samples = [line for line in read_bytes(shell, "/tmp/prom").split(b"\n")
               if line and not line.startswith(b"#")]
    print(f"{what}: ostrelin-info prints {version!r}; sw-versions {versions!r}; "
          f"installed: {[s.decode() for s in samples if b'installed' in s]}")
    return version, versions, samples


def expected(booted, installed=None, pending=False):
    text = prometheus_text(booted.encode(), comments=False,
                           installed=installed and installed.encode(), pending=pending)
    return text.split(b"\n")[:-1]


def test_update_follows_what_booted(target, strategy, shell, tmp_path):
    # The first boot: the flashed sw-versions named another bootloader, so
    # SWUpdate would have installed the copy that runs; the line from what
    # booted makes it skip it.
    version, versions, samples = report(shell, "first boot")
    assert version == f"{BOOTED}\n".encode()
    assert versions == f"bootloader {HELD}\n{KERNEL_LINE}".encode()
    assert samples == expected(BOOTED)
    # With the file as it was flashed, SWUpdate would write the copy that
    # runs again, as a dry run says; the init script puts the line back.
    assert read_bytes(shell, "/etc/sw-versions.flashed") == \
        f"bootloader 2024.10-ostrelin-9\n{KERNEL_LINE}".encode()
    assert run(shell, "cp /etc/sw-versions.flashed /etc/sw-versions") == 0
    status, lines = swupdate(shell, "booted", dry_run=True)
    assert status == 0 and "Found installer for stream bootloader.img dummy" in "\n".join(lines)
    assert run(shell, "/etc/init.d/S79ostrelin-info-sw-versions start") == 0
    assert read_bytes(shell, "/etc/sw-versions") == versions
    status, lines = swupdate(shell, "booted")
    assert f"bootloader({HELD}) already installed, skipping..." in "\n".join(lines)
    # Debian's SWUpdate fails a bundle of which it skips every image.
    assert status == 1 and "Found nothing to install" in "\n".join(lines)

    # An update of the copy that boots: installed, and from the next boot
    # on it runs.
    status, lines = swupdate(shell, "update")
    assert status == 0 and "SWUPDATE successful" in "\n".join(lines)
    assert report(shell, "installed, before the reboot")[2] == expected(BOOTED, UPDATE, pending=True)
    shell = reboot(target, strategy)
    version, versions, samples = report(shell, "after the update's boot")
    assert version == f"{UPDATE}\n".encode()
    assert versions == f"bootloader ={UPDATE}\n{KERNEL_LINE}".encode()
    assert samples == expected(UPDATE, UPDATE)

    # An update written to copy b, which this board never boots: after the
    # reboot the old version runs, and the fleet's metric and alert say so.
    status, lines = swupdate(shell, "other_copy", copy="b")
    assert status == 0 and "SWUPDATE successful" in "\n".join(lines)
    # Its selection goes with it, to no bootloader's environment here.
    assert "name = bootloader_copy value = b" in "\n".join(lines)
    shell = reboot(target, strategy)
    version, versions, samples = report(shell, "after the other copy's update and a boot")
    assert version == f"{UPDATE}\n".encode()
    assert versions == f"bootloader ={UPDATE}\n{KERNEL_LINE}".encode()
    assert samples == expected(UPDATE, OTHER)
    assert_alert(samples, tmp_path)


def assert_alert(samples, tmp_path):
    """The shipped rules, on the device's samples as a Prometheus that
    scrapes it would hold them, fire BootloaderUpdateNotBooted for it."""
    series = []
    for sample in samples:
        name_labels, value = sample.decode().rsplit(" ", 1)
        name, _, labels = name_labels.partition("{")
        labels = ", ".join(filter(None, [labels.rstrip("}"), 'instance="device"', 'job="node"']))
        series.append({"series": f"{name}{{{labels}}}", "values": f"{value}x10"})
    tests = {"rule_files": [os.path.abspath(RULES)], "evaluation_interval": "1m", "tests": [{
        "interval": "1m", "input_series": series,
        "alert_rule_test": [{"eval_time": "5m", "alertname": "BootloaderUpdateNotBooted", "exp_alerts": [{
            "exp_labels": {"severity": "warning", "instance": "device", "job": "node"},
            "exp_annotations": {"summary": "device booted a bootloader other than the one "
                                           "its last update installed"}}]}]}]}
    (tmp_path / "rules.test.yml").write_text(yaml.safe_dump(tests))
    promtool = os.environ.get("OSTRELIN_PROMTOOL") or shutil.which("promtool")
    checked = subprocess.run([promtool, "test", "rules", str(tmp_path / "rules.test.yml")],
                             capture_output=True, timeout=bound("COMMAND"), check=False)
    assert checked.returncode == 0, checked.stdout.decode() + checked.stderr.decode()
