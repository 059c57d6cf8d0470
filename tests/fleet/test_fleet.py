"""A simulated fleet: node_exporters on the loopback, each a device with
its own node and its own textfile folder filled by the export, scraped by
a real Prometheus server with the example rules; what its HTTP API then
answers must be exactly the fleet as it was made."""

import json
import os
import subprocess
import time
from datetime import datetime
import urllib.parse
import urllib.request

from exposition import mapped
from common import PROMETHEUS, RULES, make_node, node_exporter, run_export, userland, wait_for
from processes import stop

CURRENT = b"2025.04-ostrelin-2"
# Each row: how many devices, their version property (None: no node), and
# their file: "new", "old" (last written two hours ago: the export no
# longer runs) or "none" (never written).
FLEET = [
    (60, CURRENT + b"\0", "new"),
    (30, b"2024.10-ostrelin-9\0", "new"),
    (15, b"2024.01-ostrelin-7\0", "new"),
    (5, CURRENT + b"\xff\0", "new"),
    (5, None, "new"),
    (2, b"", "new"),
    (3, CURRENT + b"\0", "old"),
    (2, CURRENT + b"\0", "none"),
]
# Seconds that the whole run may take, and the servers' intervals.
BOUND = 240
INTERVAL = "1s"
FIRST_PORT = 9101


def query(expr):
    url = "http://127.0.0.1:9090/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    with urllib.request.urlopen(url, timeout=10) as response:
        answer = json.load(response)
    assert answer["status"] == "success", answer
    return answer["data"]["result"]


def api(path):
    with urllib.request.urlopen("http://127.0.0.1:9090/api/v1/" + path, timeout=10) as r:
        return json.load(r)["data"]


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def test_fleet(tmp_path, capsys):
    start = time.monotonic()
    deadline = start + BOUND
    path = userland(str(tmp_path / "bin"), "debian")
    devices = []
    for count, version, file in FLEET:
        for _ in range(count):
            name = f"device-{len(devices) + 1:03}"
            folder = tmp_path / name
            textfiles = folder / "textfiles"
            textfiles.mkdir(parents=True)
            firmware = make_node(str(folder / "firmware"), version)
            prom = textfiles / "ostrelin-info.prom"
            if file != "none":
                run = run_export(firmware, path, ["prometheus", str(prom)])
                assert (run.stderr, run.returncode) == (b"", 0), name
            if file == "old":
                os.utime(prom, (time.time() - 7200,) * 2)
            devices.append((name, version, file, textfiles))

    config = tmp_path / "prometheus.yml"
    config.write_text(json.dumps({
        "global": {"scrape_interval": INTERVAL, "evaluation_interval": INTERVAL},
        "rule_files": [RULES],
        "scrape_configs": [{"job_name": "node", "static_configs": [
            {"targets": [f"127.0.0.1:{FIRST_PORT + i}"], "labels": {"device": d[0]}}
            for i, d in enumerate(devices)]}],
    }))
    processes = []
    with open(tmp_path / "servers.log", "wb") as log:
        try:
            for i, (_, _, _, textfiles) in enumerate(devices):
                processes.append(node_exporter(FIRST_PORT + i, textfiles, log))
            processes.append(subprocess.Popen(
                [PROMETHEUS, f"--config.file={config}",
                 f"--storage.tsdb.path={tmp_path / 'tsdb'}",
                 "--web.listen-address=127.0.0.1:9090"],
                stdout=log, stderr=subprocess.STDOUT))
            wait_for("http://127.0.0.1:9090/-/ready", deadline, "Prometheus")
            # Every target scraped, then the rules evaluated after that.
            while True:
                targets = api("targets")["activeTargets"]
                if len(targets) == len(devices) and all(t["health"] == "up" for t in targets):
                    break
                assert time.monotonic() < deadline, f"targets not all up: {targets}"
                time.sleep(0.5)
            all_up = time.time()
            while True:
                groups = api("rules")["groups"]
                if groups and rfc3339(groups[0]["lastEvaluation"]) > all_up:
                    break
                assert time.monotonic() < deadline, "the rules were not evaluated"
                time.sleep(0.5)
            answers = check_answers(devices)
            memory = {p.pid: resident_kib(p.pid) for p in processes}
        finally:
            stop(processes)
    exporters = sum(memory[p.pid] for p in processes[:-1])
    with capsys.disabled():
        print(f"\n{len(devices)} devices: {time.monotonic() - start:.1f} s wall time; "
              f"resident memory {exporters / 1024:.0f} MiB for the node_exporters "
              f"({exporters / len(devices) / 1024:.1f} MiB each), "
              f"{memory[processes[-1].pid] / 1024:.0f} MiB for Prometheus")
        for line in answers:
            print(line)


def rfc3339(text):
    """Seconds since the epoch of one of Prometheus's time stamps, which
    carry nanoseconds, more than Python reads."""
    whole, _, rest = text.rstrip("Z").partition(".")
    return datetime.fromisoformat(whole + "+00:00").timestamp() + float("0." + (rest or "0"))


def check_answers(devices):
    served = [d for d in devices if d[2] != "none"]
    expected_versions = {}
    for _, version, _, _ in served:
        if version:
            text = mapped(version[:-1])
            expected_versions[text] = expected_versions.get(text, 0) + 1
    per_version = {r["metric"].get("version"): int(r["value"][1])
                   for r in query("count by (version) (ostrelin_bootloader_info)")}
    assert per_version == expected_versions

    outdated = {r["metric"]["device"] for r in
                query('ostrelin_bootloader_info{version!="2025.04-ostrelin-2"}')}
    assert outdated == {name for name, version, _, _ in served
                        if version and version[:-1] != CURRENT}

    failed = {r["metric"]["reason"]: int(r["value"][1]) for r in
              query("sum by (reason) (ostrelin_bootloader_version_failure)")}
    assert failed == {"missing": sum(1 for d in served if d[1] is None),
                      "empty": sum(1 for d in served if d[1] == b""), "unreadable": 0}

    assert query("count(node_textfile_scrape_error == 0)")[0]["value"][1] == str(len(devices))

    # The rules with a for: are only pending within the run.
    alerts = {(r["metric"]["alertname"], r["metric"]["alertstate"], r["metric"]["device"])
              for r in query("ALERTS")}
    expected = set()
    for name, version, file, _ in devices:
        if file == "none":
            expected.add(("BootloaderVersionAbsent", "pending", name))
            continue
        if version is None:
            expected.add(("BootloaderNodeMissing", "firing", name))
        elif version == b"":
            expected.add(("BootloaderVersionUnreadable", "firing", name))
        elif version[:-1] not in (CURRENT, b"2024.10-ostrelin-9"):
            expected.add(("BootloaderVersionUnexpected", "firing", name))
        if file == "old":
            expected.add(("BootloaderVersionStale", "pending", name))
    assert alerts == expected
    counts = {}
    for alert, state, _ in alerts:
        counts[f"{alert} ({state})"] = counts.get(f"{alert} ({state})", 0) + 1
    return [f"devices per version: {json.dumps(per_version, sort_keys=True)}",
            f"outdated: {len(outdated)} devices, {', '.join(sorted(outdated)[:3])}, ...",
            f"failed reports by reason: {json.dumps(failed, sort_keys=True)}",
            f"alerts: {json.dumps(counts, sort_keys=True)}"]
