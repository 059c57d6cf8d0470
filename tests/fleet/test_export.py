"""ostrelin-info-export against the real programs that read it: promtool,
node_exporter with the prometheus_client parser, and Ansible, for each
property value below, in Debian's userland and in busybox's alone."""

import json
import os
import stat
import subprocess
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from common import (APPLETS, DIRECTORY, FACT, PROMTOOL, TOOL, free_port,
                    make_node, mapped, node_exporter, on_device, run_export, stop,
                    userland, wait_for)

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
    ("empty", b"", b"", "empty"),
    ("unreadable", DIRECTORY, DIRECTORY, "unreadable"),
    ("no_property", None, LOG, "missing"),
    # A log of newlines alone prints nothing, and that is a log.
    ("no_version_empty_log", None, b"\n\n\0", "missing"),
    ("no_node", None, None, "missing"),
]
IDS = [c[0] for c in CASES]
USERLANDS = ["debian", "busybox"]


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


def label(text):
    """A label value as the text format writes it."""
    return text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def exposition(device, outcome):
    """The whole text that the export must print for the device."""
    lines = []
    if outcome == "ok":
        out, _, _ = tool(device)
        lines += [
            "# HELP ostrelin_bootloader_info The bootloader's version, as ostrelin-info reports it; always 1.",
            "# TYPE ostrelin_bootloader_info gauge",
            f'ostrelin_bootloader_info{{version="{label(mapped(out[:-1]))}"}} 1',
        ]
    lines += [
        "# HELP ostrelin_bootloader_version_success Whether ostrelin-info reported the bootloader's version (1) or not (0, with the reason: missing, unreadable or empty).",
        "# TYPE ostrelin_bootloader_version_success gauge",
        "ostrelin_bootloader_version_success 1" if outcome == "ok" else
        f'ostrelin_bootloader_version_success{{reason="{outcome}"}} 0',
    ]
    return ("\n".join(lines) + "\n").encode()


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
    run = run_export(devices[name], paths["busybox"], ["prometheus", str(prom)])
    assert (run.stdout, run.stderr, run.returncode) == (b"", b"", 0)
    # Renamed into place, readable by node_exporter's own user.
    assert os.listdir(textfiles) == ["ostrelin-info.prom"]
    assert stat.S_IMODE(prom.stat().st_mode) == 0o644
    metrics = {}
    for family in text_string_to_metric_families(wait_for(url, 0, "node_exporter")):
        for sample in family.samples:
            metrics.setdefault(sample.name, []).append((sample.labels, sample.value))
    assert metrics["node_textfile_scrape_error"] == [({}, 0.0)]
    success = ({}, 1.0) if outcome == "ok" else ({"reason": outcome}, 0.0)
    assert metrics["ostrelin_bootloader_version_success"] == [success]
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
        wrapper.write_text(
            "#!/bin/sh\n"
            "exec unshare --mount --propagation private sh -c "
            f"'mount --bind {device} /sys/firmware && exec {FACT}'\n")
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


def test_failures_of_the_export(devices, paths, tmp_path):
    """What says nothing about the device fails the export and leaves the
    last file in place; a wrong command line says how to use it."""
    device = devices["typical"]
    prom = tmp_path / "ostrelin-info.prom"
    prom.write_bytes(b"last\n")
    no_tool = str(tmp_path / "bin")
    os.mkdir(no_tool)
    for applet in APPLETS:
        os.symlink("/bin/busybox", os.path.join(no_tool, applet))
    run = run_export(device, no_tool, ["prometheus", str(prom)])
    assert run.returncode == 1
    assert run.stdout == b""
    assert run.stderr.startswith(b"ostrelin-info-export: ostrelin-info failed with exit status 127: ")
    assert sorted(os.listdir(tmp_path)) == ["bin", "ostrelin-info.prom"]
    assert prom.read_bytes() == b"last\n"
    for args in ([], ["yaml"], ["prometheus", str(prom), "extra"]):
        run = run_export(device, paths["debian"], args)
        assert (run.stdout, run.stderr, run.returncode) == (
            b"", b"usage: ostrelin-info-export prometheus|json [FILE]\n", 2)


def test_playbook(devices, paths, tmp_path):
    """The example playbook links the fact into facts.d and shows the
    version; run against this host as its own device."""
    facts_d = tmp_path / "facts.d"
    playbook = os.path.join(os.path.dirname(FACT), "ostrelin-info-fact.yml")
    # ansible-core's tree callback keeps the last task's result, the message.
    tree = tmp_path / "tree"
    run = on_device(devices["not_utf8"], [
        "/usr/bin/env", f"PATH={paths['debian']}", f"HOME={tmp_path}",
        "ANSIBLE_CALLBACKS_ENABLED=ansible.builtin.tree", f"ANSIBLE_CALLBACK_TREE_DIR={tree}",
        "ansible-playbook", "-c", "local", "-i", "localhost,",
        "-e", f"facts_d={facts_d} fact={FACT} ansible_become=false", playbook])
    assert run.returncode == 0, run.stdout.decode() + run.stderr.decode()
    assert os.readlink(facts_d / "ostrelin_info.fact") == FACT
    out, _, _ = tool(devices["not_utf8"])
    assert json.loads((tree / "localhost").read_text())["msg"] == mapped(out[:-1])
