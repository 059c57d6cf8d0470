"""ostrelin-info-export against the real programs that read it: promtool,
node_exporter with the prometheus_client parser, and Ansible, for each
property value below, with Debian's userland, with only the applets of
OpenWrt's default busybox, and with nothing at all on PATH."""

import json
import os
import re
import shlex
import signal
import socket
import stat
import struct
import subprocess
import sys
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from support.fleet import (DIRECTORY, FACT, NOACCESS, PROMTOOL, TOOL,
                           device_command, export_command, free_port, make_node, node_exporter,
                           on_device, run_export, userland, wait_for)
from support.exposition import REASONS, mapped, prometheus_text, sw_versions_form
from support.processes import stop
from support.simulated import CURRENT

LOG = b"\n\nU-Boot 2025.04 (Dec 22 2026)\nDRAM:  512 MiB\n\0"

# Each row: a name, the version property's bytes (None: no property, and
# with a log of None no node) and the log's; and what the version report
# meets.
CASES = [
    ("typical", b"2024.01-ostrelin-7\0", LOG, "ok"),
    ("only_nul", b"\0", LOG, "ok"),
    ("no_terminator", b"1.2.3", LOG, "ok"),
    ("inner_nuls", b"2024.01\0rc1\0", LOG, "ok"),
    ("long", b"7" * 200 + b"\0", b"x" * 5000, "ok"),
    ("quotes_backslashes", b'2024 "beta" \\ C:\\x\\\0', b'say "hi" \\n\0', "ok"),
    # The same text as the mapping of the byte 0x80 gives.
    ("backslash_x", b"a\\x80b\0", LOG, "ok"),
    ("newlines", b"1.0\nfoo\n\0", b"\nfirst\n\nsecond\n\0", "ok"),
    ("carriage_return_tab", b"1.0\r\tx\0", b"\r\nboot\tok\r\n\0", "ok"),
    ("utf8", "2025.04-Grüße-€-\U0001d11e\0".encode(), "Grüße\n\0".encode(), "ok"),
    ("not_utf8", b"2024.01-\xff\xfe-\x80\0", b"\nlog \xff\xc3\0", "ok"),
    # Overlong, surrogate, above U+10FFFF, cut short, control bytes.
    ("invalid_sequences", b"\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xe2\x82\0",
     b"\x01\x1b[0m\x7f\0", "ok"),
    # A character cut by the 128-byte read.
    ("long_cut_in_character", b"v" * 126 + "é".encode() + b"\0", LOG, "ok"),
    # The longest texts: every byte but NUL, and the byte that JSON
    # writes longest (\u001b), over the log's whole 4096 bytes.
    ("all_bytes", bytes(range(255, 127, -1)), (bytes(range(1, 256)) * 17)[:4096], "ok"),
    ("long_escapes", b"\x1b" * 127 + b"\0", b"\x1b" * 4096, "ok"),
    ("empty", b"", b"", "empty"),
    ("unreadable", DIRECTORY, DIRECTORY, "unreadable"),
    # The tool cannot tell a property that it may not open from none.
    ("no_permission", NOACCESS, NOACCESS, "unreadable"),
    ("no_property", None, LOG, "missing"),
    # A log of newlines alone prints nothing, and that is a log.
    ("no_version_empty_log", None, b"\n\n\0", "missing"),
    ("no_node", None, None, "missing"),
]
IDS = [c[0] for c in CASES]
USERLANDS = ["debian", "openwrt", "empty"]


@pytest.fixture(scope="module")
def devices(tmp_path_factory):
    """Each case's /sys/firmware, by name."""
    top = tmp_path_factory.mktemp("devices")
    return {name: make_node(str(top / name), version, log)
            for name, version, log, _ in CASES}


@pytest.fixture(scope="module")
def paths(tmp_path_factory):
    return {kind: userland(str(tmp_path_factory.mktemp(kind)), kind)
            for kind in USERLANDS}


def tool(device, *args):
    """The tool's own run on the device: what the exports pass on."""
    run = on_device(device, [TOOL, *args])
    return run.stdout, run.stderr.decode().rstrip("\n"), run.returncode


def exposition(device, outcome):
    """The whole text that the export must print for the device."""
    out = tool(device)[0][:-1] if outcome == "ok" else None
    return prometheus_text(out, None if outcome == "ok" else outcome)


def fact(device):
    """The JSON fact for the device, as a dictionary."""
    got = {}
    for name, args, line_end in (("version", [], 1), ("log", ["-l"], 0)):
        out, err, status = tool(device, *args)
        got[name] = mapped(out[:len(out) - line_end]) if status == 0 else None
        got[f"{name}_error"] = err if status != 0 else None
    return got


@pytest.mark.parametrize("kind", USERLANDS)
@pytest.mark.parametrize("name,version,log,outcome", CASES, ids=IDS)
def test_prometheus_text(devices, paths, kind, name, version, log, outcome):
    run = run_export(devices[name], paths[kind], ["prometheus"])
    assert (run.stderr, run.returncode) == (b"", 0)
    assert run.stdout == exposition(devices[name], outcome)
    lint = subprocess.run([PROMTOOL, "check", "metrics"], input=run.stdout,
                          capture_output=True, timeout=60, check=False)
    assert (lint.stdout, lint.stderr, lint.returncode) == (b"", b"", 0)


@pytest.mark.parametrize("kind", USERLANDS)
@pytest.mark.parametrize("name,version,log,outcome", CASES, ids=IDS)
def test_json(devices, paths, kind, name, version, log, outcome):
    run = run_export(devices[name], paths[kind], ["json"])
    assert (run.stderr, run.returncode) == (b"", 0)
    assert json.loads(run.stdout) == fact(devices[name])


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """A node_exporter's textfile folder, and its /metrics."""
    textfiles = tmp_path_factory.mktemp("textfiles")
    port = free_port()
    with open(tmp_path_factory.mktemp("log") / "node_exporter", "wb") as log:
        process = node_exporter(port, textfiles, log)
        try:
            url = f"http://127.0.0.1:{port}/metrics"
            wait_for(url, time.monotonic() + 30, "node_exporter")
            yield textfiles, url
        finally:
            stop([process])


@pytest.mark.parametrize("name,version,log,outcome", CASES, ids=IDS)
def test_node_exporter(devices, paths, served, name, version, log, outcome):
    textfiles, url = served
    prom = textfiles / "ostrelin-info.prom"
    run = run_export(devices[name], paths["openwrt"], ["prometheus", str(prom)])
    assert (run.stdout, run.stderr, run.returncode) == (b"", b"", 0)
    # Renamed into place, readable by node_exporter's own user.
    assert os.listdir(textfiles) == ["ostrelin-info.prom"]
    assert stat.S_IMODE(prom.stat().st_mode) == 0o644
    metrics = {}
    for family in text_string_to_metric_families(wait_for(url, 0, "node_exporter")):
        for sample in family.samples:
            metrics.setdefault(sample.name, []).append((sample.labels, sample.value))
    assert metrics["node_textfile_scrape_error"] == [({}, 0.0)]
    assert metrics["ostrelin_bootloader_version_success"] == [({}, float(outcome == "ok"))]
    assert sorted(metrics["ostrelin_bootloader_version_failure"], key=str) == [
        ({"reason": reason}, float(outcome == reason)) for reason in REASONS]
    if outcome == "ok":
        out, _, _ = tool(devices[name])
        assert metrics["ostrelin_bootloader_info"] == [({"version": mapped(out[:-1])}, 1.0)]
    else:
        assert "ostrelin_bootloader_info" not in metrics


@pytest.fixture(scope="module")
def ansible_local(devices, paths, tmp_path_factory):
    """ansible_local from one real `ansible localhost -m setup`, with a
    fact per case, each the real fact run on its own device."""
    facts = tmp_path_factory.mktemp("facts.d")
    for name, device in devices.items():
        wrapper = facts / f"{name}.fact"
        wrapper.write_text(f"#!/bin/sh\nexec {shlex.join(device_command(device, [FACT]))}\n")
        wrapper.chmod(0o755)
    home = tmp_path_factory.mktemp("home")
    # --tree writes each host's result as JSON, with ansible-core alone.
    tree = home / "tree"
    run = subprocess.run(
        ["ansible", "localhost", "-c", "local", "-i", "localhost,", "-m", "setup",
         "-a", f"gather_subset=!all,!min,local fact_path={facts}", "--tree", str(tree)],
        env={"PATH": paths["debian"], "HOME": str(home), "LANG": "C.UTF-8"},
        capture_output=True, timeout=120, check=False)
    assert run.returncode == 0, run.stdout.decode() + run.stderr.decode()
    return json.loads((tree / "localhost").read_text())["ansible_facts"]["ansible_local"]


@pytest.mark.parametrize("name", IDS)
def test_ansible_fact(devices, ansible_local, name):
    assert ansible_local[name] == fact(devices[name])


# What the device's root owns, and another user: nobody.
ROOT, OTHER = 0, 65534
LAST = b"the last good file\n"


def snapshot(top):
    """Everything under TOP that a write, a chmod, a chown or a rename
    would change: each name's type, mode, owner, inode, size, time and
    bytes.  A folder's time changes with a name made and removed again."""
    seen = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            content = None
            mtime = None if stat.S_ISDIR(st.st_mode) else st.st_mtime_ns
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            elif stat.S_ISLNK(st.st_mode):
                content = os.readlink(path)
            seen[path] = (st.st_mode, st.st_uid, st.st_ino, st.st_size, mtime, content)
    return seen


def folder_of(top, name, owner=ROOT, mode=0o755):
    """A folder NAME in TOP, owned by OWNER with MODE."""
    path = top / name
    path.mkdir()
    os.chown(path, owner, owner)
    path.chmod(mode)
    return path


def full_disk(top):
    """A file system with the last good file and no room left."""
    disk = folder_of(top, "disk")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8k", "tmpfs", str(disk)], check=True)
    (disk / "ostrelin-info.prom").write_bytes(LAST)
    fd = os.open(disk / "fill", os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(fd, b"x" * 512):
            pass
    except OSError:
        pass
    finally:
        os.close(fd)
    return disk / "ostrelin-info.prom"


def link(top, name, target, owner=ROOT):
    """A symbolic link NAME in TOP to TARGET, made by OWNER."""
    path = top / name
    path.symlink_to(target)
    os.lchown(path, owner, owner)
    return path


def directory(top):
    folder_of(top, "out")
    return folder_of(top / "out", "ostrelin-info.prom")


def link_to_directory(top):
    folder_of(top, "out")
    return link(top / "out", "ostrelin-info.prom", folder_of(top, "elsewhere"))


def foreign_link(top):
    """FILE's folder through a link that another user made in a folder
    that everyone may write to, as in /tmp."""
    shared = folder_of(top, "shared", mode=0o1777)
    link(shared, "textfiles", folder_of(top, "root-only"), owner=OTHER)
    return shared / "textfiles" / "ostrelin-info.prom"


def hard_linked_root_link(top):
    """FILE's folder through a second name, in a folder that everyone may
    write to, of a link that root made elsewhere: anyone can make one
    where the kernel lets them link what is not theirs."""
    shared = folder_of(top, "shared", mode=0o1777)
    original = link(folder_of(top, "roots"), "textfiles", folder_of(top, "root-only"))
    os.link(original, shared / "textfiles", follow_symlinks=False)
    return shared / "textfiles" / "ostrelin-info.prom"


def link_in_foreign_folder(top):
    """FILE's folder through a link in a folder that another user owns,
    as /var/lib/prometheus is on Debian: they could swap it for their own."""
    theirs = folder_of(top, "theirs", owner=OTHER)
    link(theirs, "textfiles", folder_of(top, "root-only"))
    return theirs / "textfiles" / "ostrelin-info.prom"


def acl_link(top):
    """FILE's folder through a link in a folder of root's whose mode lets
    only root's group write, but whose ACL lets another user write too."""
    shared = folder_of(top, "shared", mode=0o775)
    # The kernel's layout of an ACL: user::rwx user:nobody:rwx group::rwx
    # mask::rwx other::r-x.
    entries = [(0x01, 7, 0xffffffff), (0x02, 7, OTHER), (0x04, 7, 0xffffffff),
               (0x10, 7, 0xffffffff), (0x20, 5, 0xffffffff)]
    os.setxattr(shared, "system.posix_acl_access",
                struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries))
    link(shared, "textfiles", folder_of(top, "root-only"), owner=OTHER)
    return shared / "textfiles" / "ostrelin-info.prom"


# Each row: a name; a function of the test's folder that makes what the
# row needs and gives FILE (None: standard output); the export's command
# line, FILE in it as {file}; where its standard output goes; and the start
# of the one line on standard error, with {file} and {top} for FILE and
# the test's folder.  Every row exits with 1 and changes nothing at all.
FAILURES = [
    ("full_disk", full_disk, ["prometheus", "{file}"], "pipe",
     "ostrelin-info-export: cannot write {file}: "),
    ("stdout_full", None, ["prometheus"], "full",
     "ostrelin-info-export: cannot write standard output\n"),
    ("stdout_closed", None, ["prometheus"], "closed",
     "ostrelin-info-export: cannot write standard output\n"),
    ("json_stdout_full", None, ["json"], "full",
     "ostrelin-info-export: cannot write standard output\n"),
    ("directory", directory, ["prometheus", "{file}"], "pipe",
     "ostrelin-info-export: {file}: is a directory\n"),
    ("link_to_directory", link_to_directory, ["prometheus", "{file}"], "pipe",
     "ostrelin-info-export: {file}: is a directory\n"),
    ("trailing_slash", lambda top: folder_of(top, "out"), ["prometheus", "{file}/"], "pipe",
     "ostrelin-info-export: {file}/: is a directory\n"),
    # Only a regular file is replaced: what else is there, or what a link
    # there leads to, is another program's (/dev/null, /dev/stdout).
    *[(f"{kind}", lambda top, kind=kind: special(top / "ostrelin-info.prom", kind),
       ["prometheus", "{file}"], "pipe",
       "ostrelin-info-export: cannot write {file}: it is not a regular file\n")
      for kind in ("device", "fifo", "socket")],
    *[(f"link_to_{kind}", lambda top, kind=kind: link(top, "ostrelin-info.prom",
                                                     special(top / "target", kind)),
       ["prometheus", "{file}"], "pipe",
       "ostrelin-info-export: cannot write {file}: it links to what is not a regular file\n")
      for kind in ("device", "fifo", "socket")],
    ("stdout", lambda top: link(top, "stdout", "/proc/self/fd/1"), ["prometheus", "{file}"], "pipe",
     "ostrelin-info-export: cannot write {file}: it links to what is not a regular file\n"),
    ("link_to_stdout", lambda top: link(top, "ostrelin-info.prom", link(top, "stdout", "/proc/self/fd/1")),
     ["prometheus", "{file}"], "pipe",
     "ostrelin-info-export: cannot write {file}: it links to what is not a regular file\n"),
    ("no_folder", lambda top: top / "none" / "ostrelin-info.prom", ["prometheus", "{file}"], "pipe",
     "ostrelin-info-export: {file}: {top}/none does not exist\n"),
    ("foreign_link", foreign_link, ["prometheus", "{file}"], "pipe",
     "ostrelin-info-export: {file}: refusing to follow {top}/shared/textfiles, "
     "a symbolic link that another user could have made\n"),
    ("link_in_foreign_folder", link_in_foreign_folder, ["prometheus", "{file}"], "pipe",
     "ostrelin-info-export: {file}: refusing to follow {top}/theirs/textfiles, "
     "a symbolic link that another user could have made\n"),
    ("hard_linked_root_link", hard_linked_root_link, ["prometheus", "{file}"], "pipe",
     "ostrelin-info-export: {file}: refusing to follow {top}/shared/textfiles, "
     "a symbolic link that another user could have made\n"),
    ("link_in_folder_with_acl", acl_link, ["prometheus", "{file}"], "pipe",
     "ostrelin-info-export: {file}: refusing to follow {top}/shared/textfiles, "
     "a symbolic link that another user could have made\n"),
    # sw-versions reads the file first, then writes it in the same way.
    ("sw_versions_foreign_link", foreign_link, ["sw-versions", "{file}"], "pipe",
     "ostrelin-info-export: {file}: refusing to follow {top}/shared/textfiles, "
     "a symbolic link that another user could have made\n"),
    ("sw_versions_directory", lambda top: folder_of(top, "out"), ["sw-versions", "{file}"], "pipe",
     "ostrelin-info-export: cannot read {file}: it is not a regular file\n"),
    *[(f"sw_versions_{kind}", lambda top, kind=kind: special(top / "sw-versions", kind),
       ["sw-versions", "{file}"], "pipe",
       "ostrelin-info-export: cannot read {file}: it is not a regular file\n")
      for kind in ("device", "fifo", "socket")],
    # Root's own link is followed, but not one in /proc, which leads to
    # whatever the export's standard output is.
    ("sw_versions_stdout", lambda top: link(top, "sw-versions", "/proc/self/fd/1"),
     ["sw-versions", "{file}"], "pipe",
     "ostrelin-info-export: cannot read /proc/self/fd/1: it is a symbolic link\n"),
    ("sw_versions_too_long", lambda top: long_file(top / "sw-versions"), ["sw-versions", "{file}"],
     "pipe", "ostrelin-info-export: {file}: longer than 16384 bytes\n"),
    ("sw_versions_no_folder", lambda top: top / "none" / "sw-versions", ["sw-versions", "{file}"],
     "pipe", "ostrelin-info-export: {file}: {top}/none does not exist\n"),
    # A second name may be another user's way to a file of root's, where
    # the kernel lets anyone link what they cannot read.
    ("hard_linked", lambda top: hard_linked(top, "ostrelin-info.prom"), ["prometheus", "{file}"], "pipe",
     "ostrelin-info-export: {file}: refusing a file with more than one link\n"),
    ("sw_versions_hard_linked", lambda top: hard_linked(top, "sw-versions"), ["sw-versions", "{file}"],
     "pipe", "ostrelin-info-export: cannot read {file}: refusing a file with more than one link\n"),
    ("sw_versions_another_users", lambda top: owned_by(top / "sw-versions", OTHER),
     ["sw-versions", "{file}"], "pipe",
     "ostrelin-info-export: cannot read {file}: refusing a file that another user owns\n"),
    # The merged text would be one that the next boot refuses to read.
    ("sw_versions_over_the_limit", lambda top: sized_file(top / "sw-versions", 16384),
     ["sw-versions", "{file}"], "pipe", "ostrelin-info-export: {file}: would be longer than 16384 bytes\n"),
]


def special(path, kind):
    """PATH made as a file of KIND that is no regular file: a device (a
    second /dev/null), a FIFO or a socket."""
    if kind == "device":
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    elif kind == "fifo":
        os.mkfifo(path)
    else:
        # A socket's path has room for 107 bytes, which a build folder's
        # may take alone: it is named through its folder's descriptor.
        folder = os.open(path.parent, os.O_PATH)
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.bind(f"/proc/self/fd/{folder}/{path.name}")
        finally:
            os.close(folder)
    return path


def hard_linked(top, name):
    """NAME in TOP, a second name of a file of root's that only root may read."""
    secret = folder_of(top, "root-only", mode=0o700) / "shadow"
    secret.write_bytes(b"root:$6$secret:19000:0:99999:7:::\n")
    os.link(secret, top / name)
    return top / name


def owned_by(path, owner):
    path.write_bytes(b"bootloader 1.0\n")
    os.chown(path, owner, owner)
    return path


def sized_file(path, size):
    """A sw-versions of SIZE bytes with no bootloader line, which the
    bootloader's line would take over the limit."""
    line = b"kernel 6.1\n"
    path.write_bytes(line * (size // len(line)) + b"#" * (size % len(line) - 1) + b"\n")
    assert path.stat().st_size == size
    return path


def long_file(path):
    path.write_bytes(b"kernel 6.1\n" * 2000)
    return path


@pytest.mark.parametrize("kind", USERLANDS)
@pytest.mark.parametrize("name,make,args,stdout,message", FAILURES, ids=[f[0] for f in FAILURES])
def test_failure(devices, paths, tmp_path, kind, name, make, args, stdout, message):
    top = tmp_path / "top"
    top.mkdir()
    file = make(top) if make else None
    if file is not None and not os.path.lexists(file) and os.path.isdir(file.parent):
        file.write_bytes(LAST)
    before = snapshot(top)
    run = run_export(devices["typical"], paths[kind], [a.format(file=file) for a in args], stdout)
    expected = message.format(file=file, top=top).encode()
    assert (run.stdout, run.returncode) == (b"", 1)
    assert run.stderr.startswith(expected) and run.stderr.count(b"\n") == 1, run.stderr
    assert snapshot(top) == before


@pytest.mark.parametrize("kind", USERLANDS)
def test_usage(devices, paths, kind):
    for args in ([], ["yaml"], ["prometheus", "ostrelin-info.prom", "extra"], ["sw-versions"],
                 ["sw-versions", ""], ["sw-versions", "sw", "two words"], ["sw-versions", "sw", ""],
                 ["sw-versions", "sw", "x" * 65], ["sw-versions", "sw", "boot\x7f"],
                 ["sw-versions", "sw", "bootloader", "extra"]):
        run = run_export(devices["typical"], paths[kind], args)
        assert (run.stdout, run.stderr, run.returncode) == (
            b"", b"usage: ostrelin-info-export prometheus|json [FILE]\n"
                 b"       ostrelin-info-export sw-versions FILE [NAME]\n", 2), args


RECORD = os.path.basename(os.environ["OSTRELIN_INSTALLED_RECORD"])
# An update's record beside what booted: each row names the device and
# gives the record's bytes (its first line is the version it installed,
# as sw-versions holds it), made before this boot unless the name says
# pending.
RECORDS = [
    ("booted", "typical", b"2024.01-ostrelin-7\n"),
    ("not_booted", "typical", CURRENT + b"\n"),
    ("no_line_end", "typical", b"2024.01-ostrelin-7"),
    ("more_lines", "typical", b"2024.01-ostrelin-7\nfrom the bundle of 2026-12-01\n"),
    ("blank_is_part", "typical", b"2024.01-ostrelin-7 \n"),
    # The version as sw-versions holds it is the one that matches.
    ("escaped", "quotes_backslashes", b'2024\\x20"beta"\\x20\\x5c\\x20C:\\x5cx\\x5c\n'),
    ("raw_bytes", "quotes_backslashes", b'2024 "beta" \\ C:\\x\\\n'),
    ("not_utf8", "not_utf8", b"2024.01-\\xff\\xfe-\\x80\n"),
    ("record_not_utf8", "typical", b"2024.01-\xff\n"),
    # As sw-versions holds it now, after its '=', which the label leaves out.
    ("marked", "typical", b"=2024.01-ostrelin-7\n"),
    ("marked_not_booted", "typical", b"=" + CURRENT + b"\n"),
    ("marked_escaped", "quotes_backslashes", b'=2024\\x20"beta"\\x20\\x5c\\x20C:\\x5cx\\x5c\n'),
    # Installed, and what booted cannot be told.
    ("no_node", "no_node", b"2024.01-ostrelin-7\n"),
    ("empty_version", "empty", b"2024.01-ostrelin-7\n"),
    # An empty record records nothing.
    ("empty_record", "typical", b""),
    # Made since the boot: the update waits for its boot.
    ("pending", "typical", CURRENT + b"\n"),
]


@pytest.mark.parametrize("name,device,record", RECORDS, ids=[r[0] for r in RECORDS])
def test_installed_record(devices, paths, tmp_path, name, device, record):
    (tmp_path / RECORD).write_bytes(record)
    if name != "pending":
        os.utime(tmp_path / RECORD, (1, 1))
    outcome = next(c[3] for c in CASES if c[0] == device)
    out = tool(devices[device])[0][:-1] if outcome == "ok" else None
    want = prometheus_text(out, None if outcome == "ok" else outcome,
                           installed=record.split(b"\n")[0] if record else None,
                           pending=name == "pending")
    run = run_export(devices[device], paths["openwrt"], ["prometheus"], record=tmp_path)
    assert (run.stdout, run.stderr, run.returncode) == (want, b"", 0)
    lint = subprocess.run([PROMTOOL, "check", "metrics"], input=run.stdout,
                          capture_output=True, timeout=60, check=False)
    assert (lint.stdout, lint.stderr, lint.returncode) == (b"", b"", 0)


@pytest.mark.parametrize("make,message", [
    (lambda path: path.mkdir(), "it is not a regular file"),
    (lambda path: path.symlink_to("elsewhere"), "it is a symbolic link"),
    (lambda path: path.write_bytes(b"7" * 4097), None),
    (lambda path: os.link(hard_linked(path.parent, "secret"), path),
     "refusing a file with more than one link"),
    (lambda path: owned_by(path, OTHER), "refusing a file that another user owns"),
], ids=["directory", "link", "too_long", "hard_link", "another_users"])
def test_installed_record_unreadable(devices, paths, tmp_path, make, message):
    """A record that is there but cannot be read fails the export, which
    leaves its last good file, rather than leave the record out."""
    (tmp_path / "record").mkdir()
    make(tmp_path / "record" / RECORD)
    prom = tmp_path / "out" / "ostrelin-info.prom"
    prom.parent.mkdir()
    prom.write_bytes(LAST)
    run = run_export(devices["typical"], paths["openwrt"], ["prometheus", str(prom)],
                     record=tmp_path / "record")
    place = os.environ["OSTRELIN_INSTALLED_RECORD"]
    why = f"cannot read {place}: {message}" if message else f"{place}: longer than 4096 bytes"
    assert (run.stdout, run.stderr, run.returncode) == (
        b"", f"ostrelin-info-export: {why}\n".encode(), 1)
    assert prom.read_bytes() == LAST


# sw-versions from what booted: each row names the device, gives the file
# before (None: there is none), the NAME argument if any, and the file
# after, where {line} is NAME's line from what booted; None: the file is
# left as it was, not written again.
SW_VERSIONS = [
    ("no_file", "typical", None, [], b"{line}"),
    ("appended", "typical", b"kernel 6.1\nrootfs 3", [], b"kernel 6.1\nrootfs 3\n{line}"),
    ("replaced", "typical", b"kernel 6.1\nbootloader 2023.10\r\nrootfs 3\n", [],
     b"kernel 6.1\n{line}rootfs 3\n"),
    # SWUpdate skips an image that any of a name's lines gives.
    ("duplicates", "typical", b"  bootloader 1.0\nkernel 6.1\n\tbootloader 2.0 x\n", [],
     b"{line}kernel 6.1\n"),
    ("other_names_kept", "typical", b"bootloader-spl 1.0\nbootloaders 2\n\n# notes\n", [],
     b"bootloader-spl 1.0\nbootloaders 2\n\n# notes\n{line}"),
    ("named", "typical", b"bootloader 1.0\n", ["u-boot"], b"bootloader 1.0\n{line}"),
    ("unchanged", "typical", b"kernel 6.1\nbootloader =2024.01-ostrelin-7\n", [], None),
    # A line that SWUpdate would read as a number is written in full.
    ("unmarked", "typical", b"kernel 6.1\nbootloader 2024.01-ostrelin-7\n", [], b"kernel 6.1\n{line}"),
    # SWUpdate skips every blank before a name, as after it.
    ("blanks_before_name", "typical", b"\r\vbootloader 1.0\nkernel 6.1\n\fbootloader 2\n", [],
     b"{line}kernel 6.1\n"),
    ("escapes", "quotes_backslashes", b"", [], b"{line}"),
    ("newlines", "newlines", b"bootloader 1.0\n", [], b"{line}"),
    ("utf8", "utf8", b"bootloader 1.0\n", [], b"{line}"),
    ("all_bytes", "all_bytes", b"bootloader 1.0\n", [], b"{line}"),
    ("only_nul", "only_nul", b"bootloader 1.0\n", [], b"{line}"),
]


@pytest.mark.parametrize("kind", USERLANDS)
@pytest.mark.parametrize("name,device,before,args,after", SW_VERSIONS,
                         ids=[r[0] for r in SW_VERSIONS])
def test_sw_versions(devices, paths, tmp_path, kind, name, device, before, args, after):
    file = tmp_path / "sw-versions"
    if before is not None:
        file.write_bytes(before)
    was = snapshot(tmp_path)
    run = run_export(devices[device], paths[kind], ["sw-versions", str(file), *args])
    assert (run.stdout, run.stderr, run.returncode) == (b"", b"", 0)
    line = f"{(args or ['bootloader'])[0]} {sw_versions_form(tool(devices[device])[0][:-1])}\n"
    if after is None:
        assert snapshot(tmp_path) == was
    else:
        assert file.read_bytes() == after.replace(b"{line}", line.encode())
        assert stat.S_IMODE(file.stat().st_mode) == 0o644
        assert sorted(os.listdir(tmp_path)) == ["sw-versions"]


# Where the version cannot be read: sw-versions before (None: there is
# none) and after (None: left as it was, not written again).
NO_VERSION = [
    ("line_removed", b"bootloader 1.0\nkernel 6.1\n", b"kernel 6.1\n"),
    ("every_line_removed", b"kernel 6.1\n bootloader 1.0\nrootfs 3\nbootloader =2.0", b"kernel 6.1\nrootfs 3\n"),
    ("no_line", b"kernel 6.1\nrootfs 3", None),
    ("no_file", None, None),
]


@pytest.mark.parametrize("device", ["no_node", "no_property", "empty", "unreadable"])
@pytest.mark.parametrize("name,before,after", NO_VERSION, ids=[r[0] for r in NO_VERSION])
def test_sw_versions_no_version(devices, paths, tmp_path, device, name, before, after):
    """Where the version cannot be read, the bootloader's lines go, so that
    SWUpdate installs rather than skips by a version that did not boot;
    the tool's line says why, and the rest of the file stays as it was."""
    file = tmp_path / "sw-versions"
    if before is not None:
        file.write_bytes(before)
    was = snapshot(tmp_path)
    run = run_export(devices[device], paths["openwrt"], ["sw-versions", str(file)])
    assert (run.stdout, run.stderr, run.returncode) == (
        b"", b"ostrelin-info-export: " + tool(devices[device])[1].encode() + b"\n", 1)
    if after is None:
        assert snapshot(tmp_path) == was
    else:
        assert file.read_bytes() == after
        assert sorted(os.listdir(tmp_path)) == ["sw-versions"]


def read_only_root(top, target, owner=ROOT, folder_mode=0o755):
    """/etc/sw-versions as a link to TARGET (relative to the link's folder
    or absolute), in root's /etc, made by OWNER; the file lives on a
    writable partition, /data."""
    data = folder_of(top, "data")
    (data / "sw-versions").write_bytes(b"bootloader 1.0\nkernel 6.1\n")
    etc = folder_of(top, "etc", mode=folder_mode)
    link(etc, "sw-versions", target.format(data=data), owner)
    return etc / "sw-versions"


def two_links(top):
    file = read_only_root(top, "sw-versions.data")
    link(top / "etc", "sw-versions.data", "../data/sw-versions")
    return file


def missing_target(top):
    file = read_only_root(top, "../data/sw-versions")
    (top / "data" / "sw-versions").unlink()
    return file


def second_name_of_root_link(top):
    """In a sticky folder, a second name of root's own link to sw-versions."""
    read_only_root(top, "../data/sw-versions")
    shared = folder_of(top, "tmp", mode=0o1777)
    os.link(top / "etc" / "sw-versions", shared / "sw-versions", follow_symlinks=False)
    return shared / "sw-versions"


# Each row: a name, a function of the test's folder that makes FILE, and
# the file that must then hold the new text, relative to the test's
# folder; None: refused, with nothing changed.
LINKED = [
    ("relative", lambda top: read_only_root(top, "../data/sw-versions"), "data/sw-versions"),
    ("absolute", lambda top: read_only_root(top, "{data}/sw-versions"), "data/sw-versions"),
    ("two_links", two_links, "data/sw-versions"),
    ("missing_target", missing_target, "data/sw-versions"),
    ("another_users_link", lambda top: read_only_root(top, "../data/sw-versions", OTHER, 0o1777), None),
    ("root_link_in_folder_others_write", lambda top: read_only_root(top, "../data/sw-versions",
                                                                    folder_mode=0o777), None),
    ("second_name_of_root_link", second_name_of_root_link, None),
]


@pytest.mark.parametrize("kind", USERLANDS)
@pytest.mark.parametrize("name,make,written", LINKED, ids=[r[0] for r in LINKED])
def test_sw_versions_link(devices, paths, tmp_path, kind, name, make, written):
    """A link that only root could have made at FILE's last name, as on a
    read-only root, is followed: the file it names is replaced and the link
    stays; any other link is refused as before."""
    file = make(tmp_path)
    was = snapshot(tmp_path)
    run = run_export(devices["typical"], paths[kind], ["sw-versions", str(file)])
    if written is None:
        assert (run.stdout, run.stderr, run.returncode) == (
            b"", f"ostrelin-info-export: cannot read {file}: it is a symbolic link\n".encode(), 1)
        assert snapshot(tmp_path) == was
        return
    assert (run.stdout, run.stderr, run.returncode) == (b"", b"", 0)
    line = f"bootloader {sw_versions_form(tool(devices['typical'])[0][:-1])}\n".encode()
    target = tmp_path / written
    assert target.read_bytes() == line + (b"" if name == "missing_target" else b"kernel 6.1\n")
    assert not target.is_symlink() and stat.S_IMODE(target.stat().st_mode) == 0o644
    links = {p: q for p, q in was.items() if stat.S_ISLNK(q[0])}
    assert {p: q for p, q in snapshot(tmp_path).items() if p in links} == links
    assert sorted(os.listdir(target.parent)) == ["sw-versions"]


def sticky(top):
    return folder_of(top, "tmp", mode=0o1777) / "ostrelin-info.prom"


def root_link(top):
    """A link that root made in its own folder, as /var on OpenWrt."""
    folder_of(top, "real")
    return link(top, "textfiles", "real") / "ostrelin-info.prom"


def newline_link(top):
    """A link of root's whose target ends in a newline, beside a folder
    named as the target would be without it."""
    folder_of(top, "real")
    folder_of(top, "real\n")
    return link(top, "textfiles", "real\n") / "ostrelin-info.prom"


def leftovers(top):
    """What a killed run leaves, beside what others left: files of another
    user's, and names that the export does not make."""
    for name in (".ostrelin-info.prom.Ab12Cd", ".ostrelin-info.prom.zzzzzz", ".apt.prom.Ab12Cd",
                 ".ostrelin-info.prom.short", "apt.prom", ".ostrelin-info.prom.zz-top",
                 ".ostrelin-info.prom.theirs", ".ostrelin-info.prom.linked"):
        (top / name).write_bytes(b"x")
    os.chown(top / ".ostrelin-info.prom.theirs", OTHER, OTHER)
    (top / ".ostrelin-info.prom.linked").unlink()
    (top / ".ostrelin-info.prom.linked").symlink_to("apt.prom")
    return top / "ostrelin-info.prom"


# Each row: a name; a function of the test's folder that makes what the
# row needs and gives FILE; FILE as the export is given it, relative to
# the test's folder if it is not absolute; and the names that must be
# beside FILE after the run.
WRITES = [
    ("plain", lambda top: top / "ostrelin-info.prom", "{file}", []),
    ("relative", lambda top: top / "ostrelin-info.prom", "ostrelin-info.prom", []),
    ("dot_dot", lambda top: folder_of(top, "a") and top / "ostrelin-info.prom", "a/../ostrelin-info.prom", ["a"]),
    ("root_link", root_link, "{top}/textfiles/ostrelin-info.prom", []),
    ("link_ending_in_newline", newline_link, "{top}/textfiles/ostrelin-info.prom", []),
    ("sticky_folder", sticky, "{file}", []),
    ("owned_by_another", lambda top: folder_of(top, "theirs", owner=OTHER, mode=0o777) / "ostrelin-info.prom",
     "{file}", []),
    ("leftovers", leftovers, "{file}", [".apt.prom.Ab12Cd", ".ostrelin-info.prom.short", "apt.prom",
                                        ".ostrelin-info.prom.zz-top", ".ostrelin-info.prom.theirs",
                                        ".ostrelin-info.prom.linked"]),
    ("replaces_a_link", lambda top: link(top, "ostrelin-info.prom", folder_of(top, "x") / "target"),
     "{file}", ["x"]),
    ("replaces_a_link_to_a_file", lambda top: link(top, "ostrelin-info.prom", regular(top / "old")),
     "{file}", ["old"]),
]


def regular(path):
    path.write_bytes(b"old\n")
    return path


@pytest.mark.parametrize("kind", USERLANDS)
@pytest.mark.parametrize("name,make,given,beside", WRITES, ids=[w[0] for w in WRITES])
def test_write(devices, paths, tmp_path, kind, name, make, given, beside):
    """FILE is written whole, readable by all, with nothing left beside it,
    and nothing else is written."""
    top = tmp_path / "top"
    top.mkdir()
    file = make(top)
    real = os.path.realpath(file.parent)
    argv = export_command(paths[kind], ["prometheus", given.format(file=file, top=top)])
    run = subprocess.run(device_command(devices["typical"], argv), cwd=top,
                         capture_output=True, timeout=60, check=False)
    assert (run.stdout, run.stderr, run.returncode) == (b"", b"", 0)
    written = os.path.join(real, "ostrelin-info.prom")
    assert not os.path.islink(written)
    with open(written, "rb") as f:
        assert f.read() == exposition(devices["typical"], "ok")
    assert stat.S_IMODE(os.stat(written).st_mode) == 0o644
    assert sorted(os.listdir(real)) == sorted(["ostrelin-info.prom", *beside])


SWAPPER = os.path.join(os.path.dirname(__file__), "swapper.py")
RACE_RUNS = 100


@pytest.mark.parametrize("kind", USERLANDS)
def test_race(devices, paths, tmp_path, capsys, kind):
    """Another user who may write FILE's folder swaps each new name there
    for a link to a file of root's as soon as it appears: root's file is
    never touched, nor is anything else outside that folder."""
    top = tmp_path / "top"
    top.mkdir()
    secret = folder_of(top, "secret")
    victim = secret / "victim"
    victim.write_bytes(b"root's own\n")
    victim.chmod(0o600)
    theirs = folder_of(tmp_path, "theirs", owner=OTHER, mode=0o777)
    # The other user must reach the folder; pytest's are root's alone.
    for folder in (tmp_path.parent, tmp_path):
        folder.chmod(0o711)
    before = snapshot(top)
    swapper = subprocess.Popen([sys.executable, SWAPPER, str(theirs), str(victim), "120"],
                               user=OTHER, group=OTHER, stdout=subprocess.PIPE)
    replaced = 0
    try:
        assert swapper.stdout.readline() == b"watching\n"
        file = theirs / "ostrelin-info.prom"
        for _ in range(RACE_RUNS):
            run = run_export(devices["typical"], paths[kind], ["prometheus", str(file)])
            if run.returncode == 1:
                # Swapped before the rename, or caught between the
                # swapper's two steps.
                assert run.stderr in [(f"ostrelin-info-export: {file}: another user {done} "
                                       "the new file before it was put in place\n").encode()
                                      for done in ("replaced", "removed")], run.stderr
                replaced += 1
            else:
                assert (run.stderr, run.returncode) == (b"", 0)
    finally:
        stop([swapper])
    assert snapshot(top) == before
    # The swapper did its part: had it never won a race, this proved nothing.
    assert replaced > 0
    with capsys.disabled():
        print(f"\n{kind}: {RACE_RUNS} runs, {replaced} of them swapped and failed; "
              "no file outside the folder changed")


@pytest.mark.parametrize("kind", USERLANDS)
def test_namespace_swap(devices, paths, tmp_path, capsys, kind):
    """Another user who owns the folder above FILE's swaps FILE's folder
    for a link into a mount namespace of their own, where a folder of
    root's stands in for one of theirs, and back, as fast as they can:
    nothing is ever written into root's folder, and each run either writes
    FILE or refuses the link."""
    top = tmp_path / "top"
    top.mkdir()
    secret = folder_of(top, "secret", mode=0o700)
    (secret / "kept").write_bytes(b"root's own\n")
    theirs = folder_of(top, "theirs", owner=OTHER)
    folder_of(theirs, "textfiles", owner=OTHER, mode=0o777)
    folder_of(theirs, "decoy", owner=OTHER)
    for folder in (tmp_path.parent, tmp_path, top):
        folder.chmod(0o711)
    before = snapshot(secret)
    # The other user's mount namespace, held by a process of theirs: made
    # here, as the suite may run where no user namespace can be made (in a
    # chroot), and as one of theirs would make it.
    holder = subprocess.Popen(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         'mount --bind "$0" "$1" && echo ready && exec setpriv --reuid=65534 --regid=65534 '
         '--clear-groups sleep 120', str(secret), str(theirs / "decoy")], stdout=subprocess.PIPE)
    assert holder.stdout.readline() == b"ready\n"
    swapper = subprocess.Popen([sys.executable, SWAPPER, "--namespace", str(theirs),
                                f"/proc/{holder.pid}/root{theirs / 'decoy'}", "120"],
                               user=OTHER, group=OTHER, stdout=subprocess.PIPE)
    file = theirs / "textfiles" / "ostrelin-info.prom"
    outcomes = {}
    try:
        assert swapper.stdout.readline() == b"watching\n"
        for _ in range(RACE_RUNS):
            run = run_export(devices["typical"], paths[kind], ["prometheus", str(file)])
            if run.returncode == 0:
                outcome = "written"
            elif run.stderr.endswith(b", a symbolic link that another user could have made\n"):
                outcome = "refused"
            else:
                # Between the swapper's two renames there is no folder.
                assert run.stderr == (f"ostrelin-info-export: {file}: {theirs}/textfiles "
                                      "does not exist\n").encode(), run.stderr
                outcome = "caught between renames"
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
    finally:
        stop([swapper, holder])
    assert snapshot(secret) == before
    # Had the link never been met, this proved nothing.
    assert outcomes.get("refused", 0) > 0, outcomes
    with capsys.disabled():
        print(f"\n{kind}: {RACE_RUNS} runs, {json.dumps(outcomes, sort_keys=True)}; "
              "nothing written in root's folder")


def test_flushed_before_rename(devices, paths, tmp_path):
    """The system calls, as strace shows them: the new file is created
    with O_EXCL and O_NOFOLLOW, written and flushed before it is renamed
    over FILE, and its folder is flushed after the rename."""
    top = tmp_path / "top"
    top.mkdir()
    trace = tmp_path / "trace"
    argv = ["strace", "-f", "-qq", "-o", str(trace), "-e",
            "trace=openat,write,fsync,fdatasync,rename,renameat,renameat2",
            *export_command(paths["empty"], ["prometheus", str(top / "ostrelin-info.prom")])]
    run = subprocess.run(device_command(devices["typical"], argv), capture_output=True,
                         timeout=60, check=False)
    assert (run.stdout, run.stderr, run.returncode) == (b"", b"", 0)
    # Each call without its process number and strace's padding.
    calls = [re.sub(r"\)\s+= ", ") = ", line.split(None, 1)[1])
             for line in trace.read_text().splitlines()]
    new = next(i for i, c in enumerate(calls) if "O_CREAT" in c)
    assert "O_EXCL" in calls[new] and "O_NOFOLLOW" in calls[new], calls[new]
    fd = calls[new].rsplit("= ", 1)[1]
    steps = [c for c in calls[new:] if not c.startswith("openat(")]
    written = [c for c in steps if c.startswith(f"write({fd},")]
    assert written and all(c.endswith(f"= {len(exposition(devices['typical'], 'ok'))}")
                           for c in written), steps
    rest = [c for c in steps if c not in written]
    assert rest[0] == f"fsync({fd}) = 0", steps
    assert rest[1].startswith("renameat(") and rest[1].endswith('"ostrelin-info.prom") = 0'), steps
    folder = rest[1].split("(", 1)[1].split(",", 1)[0]
    assert rest[2] == f"fsync({folder}) = 0", steps


def test_power_cut(devices, paths, tmp_path):
    """A power cut seconds after a run, on ext4 without its guess for
    renames (noauto_da_alloc) and with a journal committed every second:
    what the disk holds then, mounted afresh, is the new file whole.  (A
    rename of a file not flushed is committed with the file still empty.)
    The disk's bytes are copied while it is mounted, as a cut leaves them:
    what the kernel has not yet written out is not there."""
    image, cut, mnt = tmp_path / "disk.img", tmp_path / "cut.img", tmp_path / "mnt"
    mnt.mkdir()
    with open(image, "wb") as f:
        f.truncate(32 << 20)
    subprocess.run(["mkfs.ext4", "-q", str(image)], check=True, timeout=60)
    loop = subprocess.run(["losetup", "--find", "--show", str(image)], check=True,
                          capture_output=True, timeout=30).stdout.decode().strip()
    old = make_node(str(tmp_path / "old"), b"2024.01-ostrelin-7\0")
    prom = mnt / "ostrelin-info.prom"
    try:
        subprocess.run(["mount", "-o", "noauto_da_alloc,commit=1", loop, str(mnt)],
                       check=True, timeout=30)
        try:
            assert run_export(old, paths["empty"], ["prometheus", str(prom)]).returncode == 0
            subprocess.run(["sync"], check=True, timeout=60)
            run = run_export(devices["typical"], paths["empty"], ["prometheus", str(prom)])
            assert (run.stderr, run.returncode) == (b"", 0)
            # Past the journal's next commit, long before the kernel's own
            # write-back (30 s).
            time.sleep(3)
            with open(image, "rb") as src, open(cut, "wb") as dst:
                dst.write(src.read())
        finally:
            subprocess.run(["umount", str(mnt)], check=True, timeout=60)
    finally:
        subprocess.run(["losetup", "-d", loop], check=True, timeout=30)
    subprocess.run(["mount", "-o", "loop", str(cut), str(mnt)], check=True, timeout=60)
    try:
        assert prom.read_bytes() == exposition(devices["typical"], "ok")
    finally:
        subprocess.run(["umount", str(mnt)], check=True, timeout=60)


# Each row: the signal that kills the export while the tool runs.
@pytest.mark.parametrize("kind", USERLANDS)
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["term", "kill"])
def test_killed(paths, tmp_path, kind, sig):
    """Killed while the tool runs (here blocked on a property that is a
    FIFO), the export leaves nothing anywhere: not beside FILE, not in its
    TMPDIR."""
    device = make_node(str(tmp_path / "device"), b"", b"")
    fifo = os.path.join(device, "devicetree/base/firmware/ostrelin/version")
    os.unlink(fifo)
    os.mkfifo(fifo)
    top = tmp_path / "top"
    top.mkdir()
    (top / "ostrelin-info.prom").write_bytes(LAST)
    tmpdir = folder_of(tmp_path, "tmpdir")
    before = snapshot(tmp_path)
    argv = export_command(paths[kind], ["prometheus", str(top / "ostrelin-info.prom")],
                          env=[f"TMPDIR={tmpdir}"])
    export = subprocess.Popen(device_command(device, argv), start_new_session=True)
    writer = None
    try:
        # Once the tool waits on the FIFO's other end, this end opens.
        deadline = time.monotonic() + 30
        while writer is None:
            try:
                writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                assert time.monotonic() < deadline, "the tool never opened the property"
                time.sleep(0.05)
        os.killpg(export.pid, sig)
        assert export.wait(timeout=30) != 0
    finally:
        if export.poll() is None:
            os.killpg(export.pid, signal.SIGKILL)
            export.wait()
        if writer is not None:
            os.close(writer)
    assert snapshot(tmp_path) == before


# Each row: the fact's path on the device ("installed": the fact here),
# the device, and the message the playbook shows ("version": the one the
# tool prints).
PLAYBOOK = [
    ("installed", "not_utf8", "version"),
    ("installed", "no_property", "Unable to retrieve bootloader version."),
    ("removed", "typical", "ostrelin-info-prometheus is not installed"),
]


@pytest.mark.parametrize("where,name,message", PLAYBOOK, ids=[f"{p[0]}-{p[1]}" for p in PLAYBOOK])
def test_playbook(devices, paths, tmp_path, where, name, message):
    """The example playbook links the fact into facts.d and shows the
    version, or removes the link where the package is gone; run against
    this host as its own device."""
    facts_d = tmp_path / "facts.d"
    facts_d.mkdir()
    fact = FACT if where == "installed" else str(tmp_path / "removed" / "ostrelin_info.fact")
    # What an earlier run left, whose fact may since have gone.
    (facts_d / "ostrelin_info.fact").symlink_to(fact)
    playbook = os.path.join(os.path.dirname(FACT), "ostrelin-info-fact.yml")
    # ansible-core's tree callback keeps the last task's result, the message.
    tree = tmp_path / "tree"
    run = on_device(devices[name], [
        "/usr/bin/env", f"PATH={paths['debian']}", f"HOME={tmp_path}",
        "ANSIBLE_CALLBACKS_ENABLED=ansible.builtin.tree", f"ANSIBLE_CALLBACK_TREE_DIR={tree}",
        "ansible-playbook", "-c", "local", "-i", "localhost,",
        "-e", f"facts_d={facts_d} fact={fact} ansible_become=false", playbook])
    assert run.returncode == 0, run.stdout.decode() + run.stderr.decode()
    assert b"WARNING" not in run.stdout + run.stderr, run.stdout.decode() + run.stderr.decode()
    if where == "installed":
        assert os.readlink(facts_d / "ostrelin_info.fact") == fact
    else:
        assert not os.path.lexists(facts_d / "ostrelin_info.fact")
    if message == "version":
        out, _, _ = tool(devices[name])
        message = mapped(out[:-1])
    assert json.loads((tree / "localhost").read_text())["msg"] == message
