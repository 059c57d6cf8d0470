"""The update module for the bootloader (fleet/ostrelin-bootloader.in, as
the build configures it) and the inventory script against Debian's amd64
Mender client in standalone mode, in a mount namespace of its own where
/etc, /usr/share and /var/lib are overlays of the test's, with
doc/updates.md's mender.conf and the artifacts that its commands make,
and libubootenv's fw_printenv and fw_setenv on an environment in a file.
The test is the board: it says which version booted and counts the
trial's boots as the board's script does."""

import os
import shutil
import struct
import subprocess
import zlib

import pytest

from support.exposition import sw_versions_form
from support.fleet import BIN, TOOL, device_command, make_node, on_device, readme_block, \
    run_export, userland

MENDER_ROOT = os.environ["OSTRELIN_MENDER_ROOT"]
MENDER = os.path.join(MENDER_ROOT, "usr", "bin", "mender")
MODULE = os.path.join(BIN, "fleet", "ostrelin-bootloader")
INVENTORY = os.path.join(BIN, "fleet", "mender-inventory-ostrelin-bootloader")
LAYERS = ("etc", "usr/share", "var/lib")
ENV_SIZE = 0x4000
FLASHED = b"2025.04-ostrelin-1"
# What the module prints, in Mender's log, before its own line.
OUTPUT = 'msg="Output (stderr) from command \\"/usr/share/mender/modules/v3/ostrelin-bootloader\\": '

# Each row: a name and a version that an artifact installs, as the
# bootloader leaves it in its property: the forms whose record must be
# written as sw-versions has them.
VERSIONS = [
    ("plain", b"2025.04-ostrelin-2"),
    ("blank", b"2025.04 rc1"),
    ("quote_backslash", b'2025.04 "a" \\'),
    ("not_utf8", b"2025.04-\xff"),
    ("longest", b"v" * 127),
]


def env_image(variables):
    """U-Boot's environment of VARIABLES, with its CRC, as the board keeps it."""
    data = b"".join(f"{k}={v}\0".encode() for k, v in variables.items()) + b"\0"
    data = data.ljust(ENV_SIZE - 4, b"\0")
    return struct.pack("<I", zlib.crc32(data)) + data


def read_env(path):
    with open(path, "rb") as f:
        image = f.read()
    assert struct.unpack("<I", image[:4])[0] == zlib.crc32(image[4:]), "the environment's CRC is wrong"
    pairs = image[4:].split(b"\0\0", 1)[0].decode().split("\0")
    return dict(p.split("=", 1) for p in pairs if p)


def trial(copy, upgrade_available, bootcount):
    return {"bootloader_copy": copy, "upgrade_available": str(upgrade_available),
            "bootcount": str(bootcount), "bootlimit": "3"}


def run_commands(text, cwd, version=None):
    """Shell commands TEXT, run in CWD with Debian's mender-artifact on the
    path, and the bootloader's VERSION (bytes) as $version."""
    env = {"PATH": os.path.join(MENDER_ROOT, "usr", "bin") + ":/usr/bin:/bin"}
    if version is not None:
        env[b"version"] = version
    run = subprocess.run(["sh", "-eu", "-c", text], cwd=cwd, env=env,
                         capture_output=True, timeout=60, check=False)
    assert run.returncode == 0, run.stdout.decode() + run.stderr.decode()


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """doc/updates.md's key pair."""
    folder = tmp_path_factory.mktemp("keys")
    run_commands(readme_block("mender-key"), folder)
    return folder


def artifact(keys, folder, version, signed=True):
    """An artifact made with doc/updates.md's command (without its key,
    unless SIGNED), for a copy that names VERSION: its path."""
    work = folder / "artifact"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    (work / "bootloader.img").write_bytes(b"the bootloader " + version)
    shutil.copy(keys / "artifact-signing-key.pem", work)
    command = readme_block("mender-artifact")
    if not signed:
        assert " --key artifact-signing-key.pem" in command, command
        command = command.replace(" --key artifact-signing-key.pem", "")
    run_commands(command, work, version)
    (made,) = [p for p in work.iterdir() if p.suffix == ".mender"]
    return made


class Board:
    """The device: its node, its layers over /etc, /usr/share and
    /var/lib, U-Boot's environment in a file, its two copies and the
    folder of the record."""

    def __init__(self, folder, keys, booted, env=True, kind="debian"):
        folder.mkdir(exist_ok=True)
        self.node = str(folder / "node")
        self.boot(booted)
        self.layers = folder / "layers"
        for layer in LAYERS:
            for part in ("upper", "work"):
                (self.layers / layer.replace("/", "_") / part).mkdir(parents=True)
        etc = self.layers / "etc/upper"
        (etc / "mender").mkdir()
        (etc / "mender/mender.conf").write_text(readme_block("mender.conf"))
        (etc / "mender/artifact_info").write_text("artifact_name=flashed\n")
        shutil.copy(keys / "artifact-verify-key.pem", etc / "mender")
        conf = readme_block("ostrelin-bootloader.conf")
        assert "/dev/mmcblk0p1" in conf and "/dev/mmcblk0p2" in conf, conf
        self.copies = {c: folder / f"copy-{c}" for c in "ab"}
        for c, path in self.copies.items():
            path.write_bytes(b"")
            conf = conf.replace(f"/dev/mmcblk0p{'ab'.index(c) + 1}", str(path))
        (etc / "mender/ostrelin-bootloader.conf").write_text(conf)
        self.env = folder / "env.img"
        self.set_env(trial("a", 0, 0))
        if env:
            (etc / "fw_env.config").write_text(f"{self.env} 0x0 0x{ENV_SIZE:x}\n")
        share = self.layers / "usr_share/upper/mender"
        (share / "modules/v3").mkdir(parents=True)
        (share / "inventory").mkdir()
        shutil.copy(MODULE, share / "modules/v3")
        shutil.copy(INVENTORY, share / "inventory")
        lib = self.layers / "var_lib/upper/mender"
        lib.mkdir()
        (lib / "device_type").write_text(readme_block("device_type"))
        self.record_folder = folder / "record"
        self.record_folder.mkdir()
        self.record = self.record_folder / os.path.basename(os.environ["OSTRELIN_INSTALLED_RECORD"])
        self.path = userland(str(folder / "bin"), kind)
        if kind == "empty":
            # The device's busybox for every command but libubootenv's.
            applets = subprocess.run(["busybox", "--list"], capture_output=True, timeout=60,
                                     check=True).stdout.decode().split()
            for applet in applets:
                os.symlink(shutil.which("busybox"), folder / "bin" / applet)
            for tool in ("fw_printenv", "fw_setenv"):
                os.symlink(shutil.which(tool), folder / "bin" / tool)

    def boot(self, version):
        """The board booted VERSION (None: a copy that leaves none)."""
        shutil.rmtree(self.node, ignore_errors=True)
        make_node(self.node, None if version is None else version + b"\0", b"log\0")

    def set_env(self, variables):
        self.env.write_bytes(env_image(variables))

    def run(self, *argv):
        """ARGV on the device, in a namespace with its layers."""
        overlays = ('for d in etc usr/share var/lib; do l=$0/$(echo $d | tr / _); '
                    'mount -t overlay overlay -o "lowerdir=/$d,upperdir=$l/upper,workdir=$l/work" "/$d" '
                    '|| exit 1; done; exec "$@"')
        # Mounted with root's full powers, which the device's programs
        # then lack (device_command).
        command = ["/usr/bin/env", "-i", f"PATH={self.path}", "LANG=C.UTF-8", *argv]
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", overlays,
                               str(self.layers),
                               *device_command(self.node, command, str(self.record_folder))],
                              capture_output=True, timeout=60, check=False)

    def mender(self, *args):
        """Mender's exit status and the module's lines in its log."""
        run = self.run(MENDER, "--no-syslog", *args)
        log = (run.stdout + run.stderr).decode(errors="replace")
        lines = [line.split(OUTPUT, 1)[1].rstrip('"') for line in log.split("\n") if OUTPUT in line]
        print(f"mender {' '.join(map(str, args))}: exit status {run.returncode}: {lines}")
        return run.returncode, lines, log

    def export_samples(self):
        run = run_export(self.node, self.path, ["prometheus"], record=str(self.record_folder))
        assert run.returncode == 0, run.stderr
        return [s for s in run.stdout.split(b"\n") if s.startswith(b"ostrelin_bootloader_installed")]


@pytest.mark.parametrize("kind", ["debian", "busybox"])
@pytest.mark.parametrize("name,version", VERSIONS, ids=[v[0] for v in VERSIONS])
def test_update_is_committed(keys, tmp_path, name, version, kind):
    """Written to the copy that does not run, selected on trial, its record
    in the export's form; booted, committed and confirmed; with Debian's
    commands and with busybox's alone."""
    board = Board(tmp_path, keys, FLASHED, kind="empty" if kind == "busybox" else kind)
    made = artifact(keys, tmp_path, version)
    status, lines, log = board.mender("install", "--reboot-exit-code", made)
    assert status == 4, log
    assert board.copies["b"].read_bytes() == b"the bootloader " + version
    assert board.copies["a"].read_bytes() == b""
    assert read_env(board.env) == trial("b", 1, 0)
    assert board.record.read_bytes() == sw_versions_form(version).encode() + b"\n"
    # The board's boot of the trial, which came after the record was
    # written.
    board.boot(version)
    board.set_env(trial("b", 1, 1))
    os.utime(board.record, (1, 1))
    held = sw_versions_form(version)[1:].replace("\\", "\\\\").replace('"', '\\"')
    assert board.export_samples() == [
        f'ostrelin_bootloader_installed_info{{version="{held}"}} 1'.encode(),
        b"ostrelin_bootloader_installed_booted 1"]
    status, lines, log = board.mender("commit")
    assert status == 0, log
    assert read_env(board.env) == trial("b", 0, 0)
    run = board.run(INVENTORY)
    assert (run.stdout, run.stderr, run.returncode) == (
        b"bootloader_version=" + version + b"\nbootloader_copy=b\n"
        b"bootloader_upgrade_available=0\nbootloader_bootcount=0\n", b"", 0)
    if name == "plain":
        assert lines[-1] == f"ostrelin-bootloader: booted {version.decode()}: committed"
        provides = board.run(MENDER, "--no-syslog", "show-provides").stdout.decode().split("\n")
        assert f"rootfs-image.bootloader.version={version.decode()}" in provides


UPDATE = b"2025.04-ostrelin-2"


@pytest.mark.parametrize("case", ["fell_back", "unreadable"])
def test_commit_refused(keys, tmp_path, case):
    """A commit where the artifact's version did not boot is refused with
    both versions (or why the booted one cannot be read), and Mender
    rolls back at once: the copy that ran is selected again, the board's
    count kept; nothing is left for mender rollback."""
    board = Board(tmp_path, keys, FLASHED)
    status, _, log = board.mender("install", "--reboot-exit-code", artifact(keys, tmp_path, UPDATE))
    assert status == 4, log
    if case == "fell_back":
        # Past bootlimit, the board's altbootcmd.
        board.set_env(trial("a", 0, 4))
        reason = f"booted {FLASHED.decode()},"
    else:
        board.boot(None)
        board.set_env(trial("b", 1, 1))
        message = on_device(board.node, [TOOL]).stderr.decode().rstrip("\n")
        assert message
        reason = f"cannot read the version that booted ({message});"
    status, lines, log = board.mender("commit")
    assert status == 1, log
    assert lines == [f"ostrelin-bootloader: {reason} the artifact's is {UPDATE.decode()}: not committing",
                     "ostrelin-bootloader: copy a selected again"], log
    assert read_env(board.env) == trial("a", 0, 4 if case == "fell_back" else 1)
    status, _, log = board.mender("rollback")
    assert status == 2 and "There is nothing to commit" in log, log
    assert board.run(MENDER, "--no-syslog", "show-artifact").stdout == b"flashed\n"
    # The module's settings are read, never run: a line that is not one
    # of them is refused with its reason.
    board = Board(tmp_path / "conf", keys, FLASHED)
    mark = tmp_path / "ran"
    conf = board.layers / "etc/upper/mender/ostrelin-bootloader.conf"
    conf.write_text(conf.read_text() + f"touch {mark}\n")
    status, lines, log = board.mender("install", artifact(keys, tmp_path, UPDATE))
    assert status == 1, log
    assert lines[-1] == ("ostrelin-bootloader: /etc/mender/ostrelin-bootloader.conf: "
                         f"not copy_a=/PATH or copy_b=/PATH: touch {mark}"), lines
    assert not mark.exists()
    assert [p.read_bytes() for p in board.copies.values()] == [b"", b""]
    # A record that another could have planted (here a link) is refused
    # before the copy is written, and what it points at is left alone.
    board = Board(tmp_path / "planted", keys, FLASHED)
    target = tmp_path / "planted-target"
    target.write_bytes(b"kept\n")
    board.record.symlink_to(target)
    status, lines, log = board.mender("install", artifact(keys, tmp_path, UPDATE))
    assert status == 1, log
    assert lines[-1] == ("ostrelin-bootloader: refusing the record "
                         f"{os.environ['OSTRELIN_INSTALLED_RECORD']}, which is no regular file"), lines
    assert target.read_bytes() == b"kept\n" and board.record.is_symlink()
    assert [p.read_bytes() for p in board.copies.values()] == [b"", b""]


def test_same_version_skipped(keys, tmp_path):
    """An artifact of the version that booted: nothing written, nothing
    selected, no record and no reboot asked."""
    board = Board(tmp_path, keys, UPDATE)
    status, lines, log = board.mender("install", "--reboot-exit-code", artifact(keys, tmp_path, UPDATE))
    assert status == 0, log
    assert lines == [f"ostrelin-bootloader: {UPDATE.decode()} is the version that booted: "
                     "not written, no reboot"]
    assert [p.read_bytes() for p in board.copies.values()] == [b"", b""]
    assert read_env(board.env) == trial("a", 0, 0)
    assert not board.record.exists()
    status, _, log = board.mender("commit")
    assert status == 0, log


def test_rollback_before_reboot(keys, tmp_path):
    """mender rollback of an installed update selects the copy that runs
    again and ends the trial."""
    board = Board(tmp_path, keys, FLASHED)
    status, _, log = board.mender("install", "--reboot-exit-code", artifact(keys, tmp_path, UPDATE))
    assert status == 4, log
    assert board.record.exists()
    status, lines, log = board.mender("rollback")
    assert status == 0 and lines == ["ostrelin-bootloader: copy a selected again"], log
    assert read_env(board.env) == trial("a", 0, 0)
    # Nothing that was written has booted, so no record says it was.
    assert not board.record.exists()


def test_refused_before_writing(keys, tmp_path):
    """An unsigned artifact, where mender.conf names the key, is refused
    before the module runs; without U-Boot's environment the module
    writes nothing and says why."""
    board = Board(tmp_path, keys, FLASHED)
    status, lines, log = board.mender("install", artifact(keys, tmp_path, UPDATE, signed=False))
    assert status == 1 and lines == [], log
    assert "signature" in log, log
    board = Board(tmp_path / "no-env", keys, FLASHED, env=False)
    status, lines, log = board.mender("install", artifact(keys, tmp_path, UPDATE))
    assert status == 1, log
    assert lines[-1] == "ostrelin-bootloader: cannot read bootloader_copy from U-Boot's environment", lines
    assert [p.read_bytes() for p in board.copies.values()] == [b"", b""]
    assert not board.record.exists()
    assert board.run(MENDER, "--no-syslog", "show-artifact").stdout == b"flashed\n"
    run = board.run(INVENTORY)
    assert (run.stdout, run.returncode) == (b"bootloader_version=" + FLASHED + b"\n", 0)
