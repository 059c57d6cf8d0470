"""Debian's SWUpdate against the export's sw-versions, in a root of its own
(chroot) where /etc is its: a bundle made from doc/updates.md's
sw-description, its version written as that guide says, is installed
where that version differs from the one that booted in any byte and
skipped where it is the same, for every form of version that bootloaders
have; install-if-higher compares the same text byte by byte.  SWUpdate's
dry run (-n) decides, and a real install of a copy shows that the copy's
selection is switched exactly when the copy is written."""

import hashlib
import shutil
import subprocess

import pytest

from support.exposition import sw_versions_form
from support.fleet import (SWUPDATE_ROOT, TOOL, make_node, on_device, readme_block,
                           run_export, userland)
from support.simulated import CURRENT

# The guide's example version and board, which a bundle's replace.
EXAMPLE = "=" + CURRENT.decode()
BOARD = "myboard"

# Each row: a name, the version that booted and another one, as the
# bootloader leaves them in its property (the property's NUL follows).
VERSIONS = [
    ("git_suffix", b"2025.04+gita", b"2025.04+gitb"),
    ("debian_revision", b"2023.01+dfsg-2+deb12u2", b"2023.01+dfsg-2+deb12u3"),
    ("yocto_autoinc", b"2024.01+gitAUTOINC+866ca972d6", b"2024.01+gitAUTOINC+aaaaaaaaaa"),
    ("leading_zero_field", CURRENT, CURRENT.replace(b".04", b".4")),
    ("leading_zeros", b"01", b"1"),
    ("fifth_field", b"1.2.3.4.5", b"1.2.3.4.6"),
    ("tilde", b"2025.04~rc1", b"2025.04~rc2"),
    ("rc", b"2025.04-rc9", b"2025.04-rc10"),
    ("month", b"2025.9", b"2025.10"),
    ("blank", b"2025.04 rc1", b"2025.04 rc2"),
    ("long_yocto", b"2024.04+git0+866ca972d6e3cb0fd1ef6b6d04be7a3d1b9f2c4e-r0.ostrelin.cortexa53",
     b"2024.04+git0+866ca972d6e3cb0fd1ef6b6d04be7a3d1b9f2c4e-r1.ostrelin.cortexa53"),
    ("nul", b"2025.04\0a", b"2025.04\0b"),
    ("not_utf8", b"2025.04-\xff", b"2025.04-\xfe"),
    ("quote_backslash", b'2025.04 "a" \\', b'2025.04 "b" \\'),
    # The longest that SWUpdate can hold, and the longest there is: 127
    # bytes, each written as four.
    ("long_ascii", b"v" * 127, b"v" * 126 + b"w"),
    ("longest", b"\xff" * 127, b"\xff" * 126 + b"\xfe"),
]
# SWUpdate keeps sw-versions' versions to their first 255 characters but
# not a bundle's, so a longer one is never the same: always installed.
SWUPDATE_LONGEST = 255


def described(raw):
    """The version's sw-versions form as a sw-description string holds it."""
    return sw_versions_form(raw).replace("\\", "\\\\").replace('"', '\\"')


@pytest.fixture(scope="module")
def swupdate(tmp_path_factory):
    """SWUpdate's root, with a board's /etc/hwrevision, the copies it
    writes, the folder of the record, and the bundles' signing key."""
    top = tmp_path_factory.mktemp("swupdate")
    root = top / "root"
    shutil.copytree(SWUPDATE_ROOT, root, symlinks=True)
    for folder in ("tmp", "bundles", "var/lib/ostrelin-info", "copies"):
        (root / folder).mkdir(parents=True, exist_ok=True)
    (root / "etc/hwrevision").write_text(f"{BOARD} 1.0\n")
    for copy in ("a", "b"):
        (root / "copies" / copy).write_bytes(b"")
    # Its dry run writes the images to /dev/null; the namespace is the test's.
    (root / "dev").mkdir(exist_ok=True)
    (root / "dev/null").write_bytes(b"")
    subprocess.run(["mount", "--bind", "/dev/null", root / "dev/null"], timeout=60, check=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-keyout", top / "key.pem", "-out", root / "cert.pem",
                    "-subj", "/CN=ostrelin-info-test", "-days", "30"],
                   capture_output=True, timeout=60, check=True)
    return top


def copy_of(version):
    """A copy of the bootloader VERSION, larger than every buffer between
    SWUpdate's client and its installer (a few hundred KiB): SWUpdate
    2022.12's client takes the installer's state for the end of the update
    once it has written the bundle, and where the installer had not yet
    begun, that state is still idle, which it reports as a success that
    installed nothing (and exits 1).  The client can finish writing a
    larger bundle only once the installer reads it."""
    return (b"the bootloader " + version).ljust(2 << 20, b"\0")


def bundle(top, version, mode="install-if-different"):
    """A bundle made from doc/updates.md's sw-description for the bootloader
    VERSION (the property's bytes), as /bundles/NAME in SWUpdate's root:
    its name there."""
    work = top / "work"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    select_b = readme_block("select-b")
    files = {
        "bootloader.img": copy_of(version),
        "select-a": select_b.replace("=b\n", "=a\n").encode(),
        "select-b": select_b.encode(),
        "bootloader-installed": sw_versions_form(version).encode() + b"\n",
    }
    text = readme_block("sw-description")
    assert text.count(EXAMPLE) == 6 and f"{BOARD} = {{" in text, text
    text = text.replace(f'"{EXAMPLE}"', f'"{described(version)}"').replace("install-if-different", mode)
    text = text.replace("/dev/mmcblk0p1", "/copies/a").replace("/dev/mmcblk0p2", "/copies/b")
    for name, content in files.items():
        text = text.replace(f"<sha256sum of {name}>", hashlib.sha256(content).hexdigest())
        (work / name).write_bytes(content)
    (work / "sw-description").write_text(text)
    subprocess.run(["openssl", "cms", "-sign", "-in", work / "sw-description", "-out",
                    work / "sw-description.sig", "-signer", top / "root/cert.pem",
                    "-inkey", top / "key.pem", "-outform", "DER", "-nosmimecap", "-binary"],
                   capture_output=True, timeout=60, check=True)
    names = "".join(f"{n}\n" for n in ["sw-description", "sw-description.sig", *files])
    with open(top / "root/bundles/update.swu", "wb") as out:
        subprocess.run(["cpio", "-o", "-H", "crc", "--quiet"], input=names.encode(), cwd=work,
                       stdout=out, timeout=60, check=True)
    return "update.swu"


def run_swupdate(top, name, *args):
    """SWUpdate's run of the bundle NAME as copy b, with its log."""
    run = subprocess.run(["chroot", top / "root", "/usr/bin/swupdate", "-v", "-k", "/cert.pem",
                          "-e", "stable,copy-b", *args, "-i", f"/bundles/{name}"],
                         capture_output=True, timeout=60, check=False)
    return run.returncode, run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")


def verdict(top, name, *args):
    """Whether SWUpdate's dry run would install the bundle's bootloader
    (install), or skips it by sw-versions (skip)."""
    status, log = run_swupdate(top, name, "-n", *args)
    if "Found installer for stream bootloader.img" in log and status == 0:
        return "install"
    assert "bootloader(" in log and "skipping..." in log and status == 1, log
    return "skip"


def booted(top, tmp_path, version):
    """sw-versions in SWUpdate's root as the export writes it at the boot
    of the device whose bootloader left VERSION."""
    device = make_node(str(tmp_path / "device"), version + b"\0", b"log\0")
    sw_versions = top / "root/etc/sw-versions"
    sw_versions.write_bytes(b"bootloader 2024.10-ostrelin-9\nkernel 6.1.0\n")
    run = run_export(device, userland(str(tmp_path / "openwrt"), "openwrt"),
                     ["sw-versions", str(sw_versions)])
    assert (run.stdout, run.stderr, run.returncode) == (b"", b"", 0)
    printed = on_device(device, [TOOL]).stdout[:-1]
    assert sw_versions.read_bytes() == f"bootloader {sw_versions_form(printed)}\nkernel 6.1.0\n".encode()
    return printed


@pytest.mark.parametrize("name,version,other", VERSIONS, ids=[v[0] for v in VERSIONS])
def test_versions(swupdate, tmp_path, name, version, other):
    """install-if-different installs a version that differs in any byte and
    skips the same; install-if-higher installs what is higher byte by byte."""
    version = booted(swupdate, tmp_path, version)
    # The tool prints up to the property's last NUL, so a NUL inside stays.
    assert version == dict((v[0], v[1]) for v in VERSIONS)[name]
    got = {}
    for mode in ("install-if-different", "install-if-higher"):
        for bundled in (version, other):
            got[mode, bundled] = verdict(swupdate, bundle(swupdate, bundled, mode))
    higher = sw_versions_form(other).encode() > sw_versions_form(version).encode()
    held = len(sw_versions_form(version)) <= SWUPDATE_LONGEST
    print(f"{name}: {version!r} booted, {other!r} in the bundle: {got}")
    assert got == {
        ("install-if-different", version): "skip" if held else "install",
        ("install-if-different", other): "install",
        ("install-if-higher", version): "skip" if held else "install",
        ("install-if-higher", other): "install" if higher or not held else "skip",
    }


def test_other_board(swupdate, tmp_path):
    """Another board of the same revision refuses the bundle."""
    version = booted(swupdate, tmp_path, b"2025.04-ostrelin-1")
    name = bundle(swupdate, version + b"1")
    assert verdict(swupdate, name) == "install"
    status, log = run_swupdate(swupdate, name, "-n", "-H", "other:1.0")
    assert status == 1 and "HW compatibility not found" in log, log


def test_selection_follows_copy(swupdate, tmp_path):
    """A real install of copy b: its image, its selection and the record
    go together, and none of them where the copy is skipped."""
    version = booted(swupdate, tmp_path, b"2025.04-ostrelin-1")
    root = swupdate / "root"
    record = root / "var/lib/ostrelin-info/bootloader-installed"
    status, log = run_swupdate(swupdate, bundle(swupdate, version))
    assert status == 1 and "Found nothing to install" in log, log
    assert "install_boot_environment" not in log and not record.exists()
    assert (root / "copies/b").read_bytes() == b""
    new = CURRENT
    status, log = run_swupdate(swupdate, bundle(swupdate, new))
    assert status == 0, log
    assert (root / "copies/b").read_bytes() == copy_of(new)
    assert (root / "copies/a").read_bytes() == b""
    set_vars = [line.split("] : ")[-1] for line in log.splitlines() if "[install_boot_environment]" in line]
    assert set_vars == ["name = bootloader_copy value = b", "name = upgrade_available value = 1",
                        "name = bootcount value = 0"], log
    assert record.read_bytes() == sw_versions_form(new).encode() + b"\n"
    record.unlink()
