"""A simulated fleet: node_exporters on the loopback, each a device with
its own node and its own textfile folder filled by the export, scraped by
a real Prometheus server with the example rules; what its HTTP API then
answers must be exactly the fleet as it was made."""

import json
import subprocess
import time
import urllib.request

from support.fleet import (PROMETHEUS, RULES, node_exporter, query, resident_kib, rfc3339,
                           userland, wait_for)
from support.simulated import check_answers, make_fleet, scrape_targets
from support.processes import servers

# Seconds that the whole run may take, and the servers' intervals.
BOUND = 240
INTERVAL = "1s"
FIRST_PORT = 9101


def api(path):
    with urllib.request.urlopen("http://127.0.0.1:9090/api/v1/" + path, timeout=10) as r:
        return json.load(r)["data"]


def test_fleet(tmp_path, capsys):
    start = time.monotonic()
    deadline = start + BOUND
    path = userland(str(tmp_path / "bin"), "debian")
    devices = make_fleet(tmp_path, path)

    config = tmp_path / "prometheus.yml"
    config.write_text(json.dumps({
        "global": {"scrape_interval": INTERVAL, "evaluation_interval": INTERVAL},
        "rule_files": [RULES],
        "scrape_configs": [{"job_name": "node", "static_configs": scrape_targets(devices, FIRST_PORT)}],
    }))
    with servers(tmp_path) as (log, processes):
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
        answers = check_answers(lambda expr: query("http://127.0.0.1:9090", expr), devices)
        memory = {p.pid: resident_kib(p.pid) for p in processes}
    exporters = sum(memory[p.pid] for p in processes[:-1])
    with capsys.disabled():
        print(f"\n{len(devices)} devices: {time.monotonic() - start:.1f} s wall time; "
              f"resident memory {exporters / 1024:.0f} MiB for the node_exporters "
              f"({exporters / len(devices) / 1024:.1f} MiB each), "
              f"{memory[processes[-1].pid] / 1024:.0f} MiB for Prometheus")
        for line in answers:
            print(line)
