"""Debian's RAUC with the project's install hook (ostrelin-info-rauc-hook)
for a bootloader slot of type boot-mbr-switch, on a disk on a loop
device: the hook skips the write where the version that booted is the
bundle's, and otherwise writes the disk exactly as RAUC's own write does
and leaves the record that the export reads.  RAUC's service runs on a
bus of the test's own, with the device's node over /sys/firmware, its
system.conf laid over /etc and rauc.external on its kernel command line
(this host's root is no slot of RAUC's), and the device's commands only
OpenWrt's busybox applets."""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from support.exposition import sw_versions_form
from support.fleet import BIN, DIRECTORY, device_command, make_node, readme_block, userland
from support.processes import stop

# The guide's board.
COMPATIBLE = "myboard"
# The slot's region, as the guide's system.conf gives it, and the first partition's
# two places in sectors: the region's first half and its second.
REGION_START, REGION_SIZE = "1M", "32M"
FIRST, SECOND = 2048, 2048 + 32768
HOOK = "ostrelin-info-rauc-hook"
OLD, NEW = b"2025.04-ostrelin-2", b"2025.04-ostrelin-3"
# The guide's bundle's own version, which RAUC records in the slot's status.
BUNDLE_VERSION = "2025.12.0"

# Each row: a name, the version property (None: none) and the bundle's.
SKIPPED = [
    ("same", NEW, NEW),
    ("blank_backslash", b"2025.04 rc1\\", b"2025.04 rc1\\"),
]
# And here, where the version cannot be read, the export's reason.
WRITTEN = [
    ("other", OLD, NEW, None),
    ("prefix", b"2025.04", b"2025.04-rc1", None),
    ("no_version", None, NEW, "Unable to retrieve bootloader version."),
    ("unreadable", DIRECTORY, NEW, "Failed to read bootloader version from device tree: Is a directory"),
]


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """A test CA, the keyring, and a signer that it certifies."""
    top = tmp_path_factory.mktemp("keys")
    for argv in (
            ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
             "-subj", "/CN=ostrelin-info-test-ca", "-days", "30",
             "-addext", "basicConstraints=critical,CA:true",
             "-addext", "keyUsage=critical,keyCertSign"],
            ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", "sign.key", "-out", "sign.csr",
             "-subj", "/CN=ostrelin-info-test-signer"],
            ["x509", "-req", "-in", "sign.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "sign.pem", "-days", "30", "-extfile", "ext"]):
        (top / "ext").write_text("basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\n")
        made = subprocess.run(["openssl", *argv], cwd=top, capture_output=True, timeout=60, check=False)
        assert made.returncode == 0, made.stderr.decode(errors="replace")
    return top


def copy_of(version):
    """An image of the bootloader VERSION, not a whole number of sectors."""
    return (b"the bootloader " + version) * 4000


def bundle(top, keys, version, hooked=True, image=None):
    """A signed bundle of the bootloader VERSION (its IMAGE, or else
    copy_of's), with the hook for its slot or (HOOKED false) left to
    RAUC's own write: its path."""
    content = top / "content"
    shutil.rmtree(content, ignore_errors=True)
    content.mkdir()
    (content / "bootloader.img").write_bytes(copy_of(version) if image is None else image)
    (content / "bootloader-installed").write_bytes(sw_versions_form(version).encode() + b"\n")
    manifest = readme_block("rauc manifest.raucm")
    assert manifest.count(f"={BUNDLE_VERSION}\n") == 1, manifest
    if hooked:
        shutil.copy(os.path.join(BIN, HOOK), content / HOOK)
    else:
        hooks = f"\n[hooks]\nfilename={HOOK}\n"
        assert hooks in manifest and "\nhooks=install\n" in manifest, manifest
        manifest = manifest.replace(hooks, "").replace("\nhooks=install\n", "\n")
    (content / "manifest.raucm").write_text(manifest)
    path = top / "update.raucb"
    path.unlink(missing_ok=True)
    made = subprocess.run(["rauc", "bundle", f"--cert={keys}/sign.pem", f"--key={keys}/sign.key",
                           content, path], capture_output=True, timeout=60, check=False)
    assert made.returncode == 0, made.stdout.decode(errors="replace") + made.stderr.decode(errors="replace")
    return path


class Device:
    """A disk on a loop device, with one partition (type 0xa2, bootable)
    at the start of the slot's region, the device's node of VERSION, and
    RAUC's service for it on a bus of its own; closed, it ends them.  It
    is in MADE from when it holds a loop device, so that a device that
    fails to start is closed too."""

    def __init__(self, top, keys, version, made, region=(REGION_START, REGION_SIZE), trace=None):
        self.top = top
        top.mkdir()
        self.disk = top / "disk.img"
        with open(self.disk, "wb") as f:
            f.truncate(40 << 20)
        subprocess.run(["sfdisk", "-q", self.disk], input=f"label: dos\nlabel-id: 0x0571e117\nstart={FIRST}, size=32768, type=a2, bootable\n",
                       text=True, timeout=60, check=True)
        self.dev = subprocess.run(["losetup", "--find", "--show", self.disk], capture_output=True, text=True,
                                  timeout=60, check=True).stdout.strip()
        self.processes = []
        self.log = None
        self.bus_folder = None
        made.append(self)
        self.record = top / "record"
        self.record.mkdir()
        self.tmpdir = top / "tmp"
        for folder in ("etc/rauc", "data", "mnt", "tmp"):
            (top / folder).mkdir(parents=True)
        # The guide's, with the test's places; RAUC mounts bundles in a
        # folder of the test's own rather than in /mnt.
        conf = readme_block("rauc system.conf")
        for guide, here in (("=/data/rauc\n", f"={top}/data\nmountprefix={top}/mnt\n"),
                            ("=/etc/rauc/keyring.pem\n", f"={keys}/ca.pem\n"),
                            ("=/dev/mmcblk0\n", f"={self.dev}\n")):
            assert conf.count(guide) == 1, conf
            conf = conf.replace(guide, here)
        guide = f"\nregion-start={REGION_START}\nregion-size={REGION_SIZE}\n"
        assert conf.count(guide) == 1, conf
        conf = conf.replace(guide, f"\nregion-start={region[0]}\nregion-size={region[1]}\n")
        (top / "etc/rauc/system.conf").write_text(conf)
        (top / "cmdline").write_text("console=ttyAMA0 rauc.external\n")
        # The property holds the version and its NUL, as the bootloader leaves it.
        self.node = make_node(str(top / "firmware"), version + b"\0" if isinstance(version, bytes) else version)
        self.path = userland(str(top / "bin"), "openwrt")
        # A socket's name has 108 bytes at most, which the test's folder
        # can take up on its own wherever the build lives.
        self.bus_folder = tempfile.mkdtemp(prefix="rauc-bus.", dir="/tmp")
        self.bus = f"unix:path={self.bus_folder}/bus"
        self.log = open(top / "service.log", "wb")
        self.processes.append(subprocess.Popen(
            ["dbus-daemon", "--session", f"--address={self.bus}", "--nofork", "--nopidfile"],
            stdout=self.log, stderr=subprocess.STDOUT))
        service = self.command("service")
        if trace is not None:
            # Each process's calls in a file of its own (TRACE.PID), timed.
            rauc = service.index("/usr/bin/rauc")
            service[rauc:rauc] = ["/usr/bin/strace", "-ff", "-ttt", "-qq", "-o", trace,
                                  "-e", "trace=openat,dup2,dup3,lseek,write,fsync,close,rename,renameat,renameat2"]
        self.processes.append(subprocess.Popen(service, stdout=self.log, stderr=subprocess.STDOUT))
        for _ in range(100):
            if self.rauc("status").returncode == 0:
                break
            time.sleep(0.1)
        else:
            raise AssertionError(f"RAUC's service did not answer in 10 s:\n{self.service_log()}")

    def command(self, *args):
        """RAUC with ARGS as the device runs it: its kernel command line,
        its /etc/rauc, its node, the folder of its record, its TMPDIR and
        busybox's shell as /bin/sh, which runs the hook."""
        return device_command(self.node, [
            "sh", "-c", 'mount --bind "$0" /proc/cmdline && '
            'mount -t overlay overlay -o "lowerdir=$1:/etc" /etc && mount --bind /bin/busybox /bin/sh && '
            'shift && exec "$@"',
            self.top / "cmdline", self.top / "etc", "/usr/bin/env", "-i", f"PATH={self.path}",
            f"TMPDIR={self.tmpdir}", f"DBUS_SYSTEM_BUS_ADDRESS={self.bus}", "/usr/bin/rauc", *args],
            str(self.record))

    def rauc(self, *args):
        return subprocess.run(self.command(*args), capture_output=True, timeout=60, check=False)

    def install(self, path):
        """RAUC's install of the bundle PATH, which must succeed."""
        done = self.rauc("install", path)
        assert done.returncode == 0, done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace") \
            + self.service_log()

    def start(self):
        """The first partition's first sector, as sfdisk reads it, which
        must be the only partition, its size, type and flag kept."""
        table = subprocess.run(["sfdisk", "-d", self.disk], capture_output=True, text=True, timeout=60,
                               check=True).stdout
        entry = table.rstrip("\n").split("\n")[-1]
        start = int(entry.split("start=")[1].split(",")[0])
        assert entry == f"{self.disk}1 : start={start:>12}, size=       32768, type=a2, bootable", table
        return start

    def slot_status(self):
        done = self.rauc("status", "--detailed", "--output-format=json")
        assert done.returncode == 0, done.stderr.decode(errors="replace")
        return json.loads(done.stdout)

    def service_log(self):
        self.log.flush()
        return (self.top / "service.log").read_bytes().decode(errors="replace")

    def close(self):
        stop(list(reversed(self.processes)))
        if self.log is not None:
            self.log.close()
        if self.bus_folder is not None:
            shutil.rmtree(self.bus_folder)
        subprocess.run(["losetup", "-d", self.dev], timeout=60, check=True)


@pytest.fixture
def devices(tmp_path):
    """Devices made in the test's folder, each ended with the test."""
    made = []

    def make(name, keys, version, **settings):
        return Device(tmp_path / name, keys, version, made, **settings)
    yield make
    for device in made:
        device.close()


def first_difference(a, b):
    """The offset of the first 4 KiB where the disks' bytes A and B differ
    (None: they are the same), which says more than pytest's diff of 40 MiB."""
    if a == b:
        return None
    return next((i for i in range(0, min(len(a), len(b)), 4096) if a[i:i + 4096] != b[i:i + 4096]),
                min(len(a), len(b)))


def hook_lines(log):
    return [line for line in log.split("\n") if line.startswith(HOOK + ": ")]


@pytest.mark.parametrize("name,booted,version", SKIPPED, ids=[row[0] for row in SKIPPED])
def test_booted_version_is_not_written(tmp_path, keys, devices, name, booted, version):
    device = devices("device", keys, booted)
    before = device.disk.read_bytes()
    device.install(bundle(tmp_path, keys, version))
    log = device.service_log()
    form = sw_versions_form(version)
    assert hook_lines(log) == [f"{HOOK}: bootloader {form} booted: not written"], log
    assert device.disk.read_bytes() == before
    assert list(device.record.iterdir()) == []
    # RAUC records the image as installed all the same: its status is no
    # witness of what was written, let alone of what booted.
    status = device.slot_status()["slots"][0]["bootloader.0"]["slot_status"]
    image = copy_of(version)
    assert status == {
        "bundle": {"compatible": COMPATIBLE, "version": BUNDLE_VERSION},
        "checksum": {"sha256": hashlib.sha256(image).hexdigest(), "size": len(image)},
        "installed": {"timestamp": status["installed"]["timestamp"], "count": 1},
        "status": "ok"}, status


@pytest.mark.parametrize("name,booted,version,reason", WRITTEN, ids=[row[0] for row in WRITTEN])
def test_other_version_is_written_as_rauc_writes(tmp_path, keys, devices, name, booted, version, reason):
    hooked = devices("hooked", keys, booted)
    own = devices("own", keys, booted)
    form = sw_versions_form(version)
    record = hooked.record / os.path.basename(os.environ["OSTRELIN_INSTALLED_RECORD"])
    # Twice, so that the switch goes to the second half and back.
    for half, start in (("second", SECOND), ("first", FIRST)):
        own.install(bundle(tmp_path, keys, version, hooked=False))
        hooked.install(bundle(tmp_path, keys, version))
        assert (own.start(), hooked.start()) == (start, start)
        assert first_difference(hooked.disk.read_bytes(), own.disk.read_bytes()) is None
        log = hooked.service_log()
        if reason is None:
            why = f"{HOOK}: bootloader {form} did not boot ({sw_versions_form(booted)} did): writing"
        else:
            why = f"{HOOK}: the version that booted cannot be read (ostrelin-info-export: {reason}): " \
                f"writing bootloader {form}"
        assert hook_lines(log)[-2:] == [why, f"{HOOK}: bootloader {form} written to the {half} half of "
                                        f"{hooked.dev}, which its partition table now boots"], log
        assert record.read_bytes() == form.encode() + b"\n"


# Each row: a name and the slot's region as system.conf gives it, which
# RAUC 1.8 reads as the guide's 1M and 32M: in decimal, a unit of either
# case, blanks about the value left out.
REGIONS = [
    ("leading_zeros", "01M", "032M"),
    ("lower_case", "1M", "32m"),
    ("blanks", "1M", "\t32M\t"),
]


@pytest.mark.parametrize("name,start,size", REGIONS, ids=[row[0] for row in REGIONS])
def test_region_is_read_as_rauc_reads_it(tmp_path, keys, devices, name, start, size):
    hooked = devices("hooked", keys, OLD, region=(start, size))
    own = devices("own", keys, OLD, region=(start, size))
    own.install(bundle(tmp_path, keys, NEW, hooked=False))
    hooked.install(bundle(tmp_path, keys, NEW))
    assert (own.start(), hooked.start()) == (SECOND, SECOND)
    assert first_difference(hooked.disk.read_bytes(), own.disk.read_bytes()) is None


def snapshot(folder):
    """Each name under FOLDER, with its kind, owner, mode, links and bytes."""
    seen = {}
    for path in sorted(folder.rglob("*")):
        st = path.lstat()
        what = os.readlink(path) if path.is_symlink() else path.read_bytes() if path.is_file() else None
        seen[str(path.relative_to(folder))] = (st.st_mode, st.st_uid, st.st_nlink, what)
    return seen


RECORD = os.environ["OSTRELIN_INSTALLED_RECORD"]
FOLDER = os.path.dirname(RECORD)
NAME = os.path.basename(RECORD)
# A file of root's elsewhere, which whoever plants a name in the record's
# folder would have root write over.
VICTIM = b"root's own file\n"
# Each row: a name, what is planted in the record's folder (the folder,
# the record's name there, the victim) and the hook's refusal, or None
# where the hook must write the record all the same, leaving what was
# planted alone.
PLANTED = [
    ("folder_others_write", lambda f, r, v: f.chmod(0o777),
     f"refusing the record's folder {FOLDER}, which others may write to"),
    ("folder_sticky", lambda f, r, v: f.chmod(0o1777),
     f"refusing the record's folder {FOLDER}, which others may write to"),
    ("folder_group_writes", lambda f, r, v: f.chmod(0o775),
     f"refusing the record's folder {FOLDER}, which others may write to"),
    ("folder_not_roots", lambda f, r, v: os.chown(f, 65534, 65534),
     f"refusing the record's folder {FOLDER}, which is not root's"),
    ("record_link", lambda f, r, v: r.symlink_to(v),
     f"refusing the record {RECORD}, which is no regular file"),
    ("record_link_to_folder", lambda f, r, v: r.symlink_to(v.parent),
     f"refusing the record {RECORD}, which is no regular file"),
    ("record_folder", lambda f, r, v: r.mkdir(),
     f"refusing the record {RECORD}, which is no regular file"),
    ("record_hard_link", lambda f, r, v: os.link(v, r),
     f"refusing the record {RECORD}, which has another name"),
    ("record_not_roots", lambda f, r, v: (r.write_bytes(b"=old\n"), os.chown(r, 65534, 65534)),
     f"refusing the record {RECORD}, which is not root's"),
    ("record_others_write", lambda f, r, v: (r.write_bytes(b"=old\n"), r.chmod(0o666)),
     f"refusing the record {RECORD}, which others may write to"),
    ("new_link", lambda f, r, v: r.with_name(NAME + ".new").symlink_to(v), None),
    ("record_replaced", lambda f, r, v: r.write_bytes(b"=old\n"), None),
]


@pytest.mark.parametrize("name,plant,refusal", PLANTED, ids=[row[0] for row in PLANTED])
def test_planted_names(tmp_path, keys, devices, name, plant, refusal):
    """The record is written only where root alone could have put what is
    there, and never through what another could have planted."""
    device = devices("device", keys, OLD)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    victim = elsewhere / "file"
    victim.write_bytes(VICTIM)
    plant(device.record, device.record / NAME, victim)
    before, disk, others = snapshot(device.record), device.disk.read_bytes(), snapshot(elsewhere)
    done = device.rauc("install", bundle(tmp_path, keys, NEW))
    log = device.service_log()
    assert snapshot(elsewhere) == others
    if refusal is not None:
        assert done.returncode != 0, log
        assert hook_lines(log)[-1] == f"{HOOK}: {refusal}", log
        # Refused before the disk is touched, so no switch is left unrecorded.
        assert device.disk.read_bytes() == disk
        assert snapshot(device.record) == before
        return
    assert done.returncode == 0, log
    assert device.start() == SECOND
    after = snapshot(device.record)
    form = sw_versions_form(NEW).encode() + b"\n"
    assert after.pop(NAME) == (0o100644, 0, 1, form), after
    before.pop(NAME, None)
    assert after == before


def calls(trace):
    """The calls in the files TRACE.PID that strace -ff -ttt wrote, in the
    order of their times: (time, process, call, its arguments, result)."""
    found = []
    for path in trace.parent.glob(trace.name + ".*"):
        pid = path.name.rsplit(".", 1)[1]
        for line in path.read_text(errors="replace").splitlines():
            match = re.match(r"(\d+\.\d+) (\w+)\((.*)\)\s+= (-?\d+)", line)
            if match:
                found.append((float(match[1]), pid, match[2], match[3], int(match[4])))
    return sorted(found)


def device_writes(found, dev):
    """Each process's writes to the device DEV, as (offset, length), and
    "fsync" where it flushed it, in their order: {process: [...]}."""
    places, seen = {}, {}
    for _, pid, call, args, result in found:
        fd = args.split(",", 1)[0]
        if call == "openat" and f'"{dev}"' in args and result >= 0:
            places[pid, str(result)] = 0
        elif (pid, fd) not in places:
            continue
        elif call in ("dup2", "dup3"):
            places[pid, str(result)] = places[pid, fd]
        elif call == "lseek":
            places[pid, fd] = result
        elif call == "write":
            seen.setdefault(pid, []).append((places[pid, fd], result))
            places[pid, fd] += result
        elif call == "fsync":
            seen.setdefault(pid, []).append("fsync")
        elif call == "close":
            del places[pid, fd]
    return seen


def test_switch_and_record_are_flushed_in_order(tmp_path, keys, devices):
    """As strace shows the calls: the entry is moved in one write of the
    whole first sector, as RAUC's own write moves it, so that it is never
    met half moved; every write of the hook to the disk is flushed, so
    that a failed write fails it; the record is made with O_EXCL, flushed
    before it is renamed over the old, and its folder flushed after."""
    (tmp_path / "hooked-trace").mkdir()
    (tmp_path / "own-trace").mkdir()
    hooked = devices("hooked", keys, OLD, trace=tmp_path / "hooked-trace/t")
    own = devices("own", keys, OLD, trace=tmp_path / "own-trace/t")
    own.install(bundle(tmp_path, keys, NEW, hooked=False))
    hooked.install(bundle(tmp_path, keys, NEW))
    assert (own.start(), hooked.start()) == (SECOND, SECOND)
    found = {"hooked": calls(tmp_path / "hooked-trace/t"), "own": calls(tmp_path / "own-trace/t")}
    first = {}
    for name, device in (("hooked", hooked), ("own", own)):
        writes = device_writes(found[name], device.dev)
        first[name] = [w for steps in writes.values() for w in steps if w != "fsync" and w[0] < 512]
        if name == "hooked":
            assert writes and all(steps[-1] == "fsync" for steps in writes.values()), writes
    assert first == {"hooked": [(0, 512)], "own": [(0, 512)]}, first
    # The record's steps, by the names that they name in its folder (not
    # the bytes that a write writes).
    steps = [(call, args, result) for _, _, call, args, result in found["hooked"]
             if call != "write" and f'"{FOLDER}' in args]
    made = steps[0]
    assert made[0] == "openat" and "O_CREAT" in made[1] and "O_EXCL" in made[1], steps
    new = made[1].split('"')[1]
    assert new.startswith(RECORD) and new != RECORD, steps
    renamed = next(i for i, s in enumerate(steps) if s[0].startswith("rename"))
    assert f'"{new}"' in steps[renamed][1] and steps[renamed][1].endswith(f'"{RECORD}"'), steps
    # Flushed: an fsync in the process that opened the file, before the rename.
    flushed = [(pid, str(result)) for _, pid, call, args, result in found["hooked"]
               if call == "openat" and f'"{new}"' in args and "O_CREAT" not in args]
    rename_time = next(t for t, _, call, args, _ in found["hooked"] if call.startswith("rename")
                       and f'"{new}"' in args)
    assert any(call == "fsync" and (pid, args) in flushed and t < rename_time
               for t, pid, call, args, _ in found["hooked"]), steps
    folder = [(pid, str(result)) for t, pid, call, args, result in found["hooked"]
              if call == "openat" and args.split(", ")[1] == f'"{FOLDER}"' and t > rename_time]
    assert any(call == "fsync" and (pid, args) in folder for _, pid, call, args, _ in found["hooked"]), \
        steps


def descendants(pid):
    """The processes under PID, by their parents in /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                parents.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    found, todo = [], [pid]
    while todo:
        children = parents.get(todo.pop(), [])
        found += children
        todo += children
    return found


def test_hook_ended_by_a_signal_leaves_nothing(tmp_path, keys, devices):
    """Sent TERM with what it runs, as a service's stop sends it, while the
    tool is blocked on the version (a FIFO), the hook fails and leaves
    nothing in its TMPDIR."""
    device = devices("device", keys, OLD)
    version = os.path.join(device.node, "devicetree/base/firmware/ostrelin/version")
    os.unlink(version)
    os.mkfifo(version)
    install = subprocess.Popen(device.command("install", bundle(tmp_path, keys, NEW)),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    writer = None
    try:
        # Once the tool waits on the FIFO's other end, this end opens.
        deadline = time.monotonic() + 30
        while writer is None:
            try:
                writer = os.open(version, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                assert time.monotonic() < deadline, "the tool never opened the version:\n" \
                    + device.service_log()
                time.sleep(0.05)
        hooks = [int(pid) for pid in os.listdir("/proc") if pid.isdigit()
                 and HOOK.encode() + b"\0slot-install" in open(f"/proc/{pid}/cmdline", "rb").read()]
        assert len(hooks) == 1, hooks
        for pid in [hooks[0], *descendants(hooks[0])]:
            os.kill(pid, signal.SIGTERM)
        out = install.communicate(timeout=60)[0]
        assert install.returncode != 0, out
    finally:
        if writer is not None:
            os.close(writer)
        if install.poll() is None:
            install.kill()
            install.wait()
    assert "failed to run slot hook: Child process exited with code 143" in device.service_log()
    assert list(device.tmpdir.iterdir()) == []


# Each row: a name, the slot's region, the image's size (None: copy_of's)
# and the hook's refusal, which must leave the disk as it was.
REFUSED = [
    ("image_past_half", ("1M", "32M"), (16 << 20) + 1,
     "bootloader.img (16777217 bytes) is larger than half the region (16777216 bytes)"),
    ("partition_elsewhere", ("2M", "32M"), None,
     "the first partition starts at sector 2048, at neither half of the region (4096, 36864)"),
    ("past_mbr", ("1M", "3T"), None, "3T is past the 2 TiB that an MBR can address"),
    ("region_past_mbr", ("1T", "2T"), None, "the region ends past the 2 TiB that an MBR can address"),
    ("not_a_size", ("1M", "32M # x"), None, "no size in bytes, K, M, G or T: 32M # x"),
]


@pytest.mark.parametrize("name,region,size,refusal", REFUSED, ids=[row[0] for row in REFUSED])
def test_refused_before_the_disk_is_written(tmp_path, keys, devices, name, region, size, refusal):
    device = devices("device", keys, OLD, region=region)
    before = device.disk.read_bytes()
    image = None if size is None else b"\xa5" * size
    done = device.rauc("install", bundle(tmp_path, keys, NEW, image=image))
    log = device.service_log()
    assert done.returncode != 0, log
    line = hook_lines(log)[-1]
    assert line.startswith(f"{HOOK}: ") and line.endswith(refusal), log
    assert device.disk.read_bytes() == before
    assert list(device.record.iterdir()) == []
