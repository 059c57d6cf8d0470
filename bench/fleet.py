"""The central side's cost at fleet sizes, Prometheus and VictoriaMetrics
side by side (a benchmark, not a test; bench/fleet runs it in namespaces
of its own).  For each size, every device's metrics as the export gives
them (a few versions, a long tail, some failures) go into both stores
through their own paths: VictoriaMetrics's import API, and Prometheus's
remote-write receiver through vmagent.  Then each fleet-wide question is
asked of both, and must be answered alike and rightly; the table gives the
time to answer, memory and disk per device, and growth between sizes.

    python3 bench/fleet.py DIR [DEVICES...]

DIR holds Debian's prometheus and victoria-metrics unpacked."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from processes import stop  # noqa: E402  (the tests' own, one folder over)

DIR = os.path.abspath(sys.argv[1])
SIZES = [int(a) for a in sys.argv[2:]] or [10_000, 100_000, 1_000_000]
BIN = os.path.join(DIR, "unpacked", "usr", "bin")
CURRENT = "2025.04-ostrelin-2"
QUESTIONS = {
    "devices per version": "count by (version) (ostrelin_bootloader_info)",
    "outdated devices": f'count(ostrelin_bootloader_info{{version!="{CURRENT}"}})',
    "failed, by reason": "sum by (reason) (ostrelin_bootloader_version_failure)",
}
REASONS = ("empty", "missing", "unreadable")
# Devices a request carries, and how long a store may take to show them all.
CHUNK = 20_000
BOUND = 1800


def fleet(n):
    """Each device's number, version (None where the report failed) and
    the reason it failed (None where it did not): mostly three versions, a
    long tail of 280 others, 2% failures, spread evenly over the numbers."""
    for i in range(n):
        r = (i * 7919) % 1000
        if r < 15:
            yield i, None, "missing"
        elif r < 18:
            yield i, None, "empty"
        elif r < 20:
            yield i, None, "unreadable"
        elif r < 600:
            yield i, CURRENT, None
        elif r < 850:
            yield i, "2024.10-ostrelin-9", None
        elif r < 950:
            yield i, "2024.01-ostrelin-7", None
        else:
            yield i, f"2023.{i % 40:02d}-vendor-{i % 7}", None


def exposition(devices):
    """The devices' metrics in the text format, as their node_exporters
    would be scraped: the export's five series (four where it failed)."""
    lines = []
    for i, version, reason in devices:
        labels = f'instance="device-{i:07d}",job="node"'
        if version:
            lines.append(f'ostrelin_bootloader_info{{{labels},version="{version}"}} 1')
        lines.append(f"ostrelin_bootloader_version_success{{{labels}}} {int(reason is None)}")
        for r in REASONS:
            lines.append(f'ostrelin_bootloader_version_failure{{{labels},reason="{r}"}} {int(r == reason)}')
    return ("\n".join(lines) + "\n").encode()


def expected(n):
    per_version, failed = {}, dict.fromkeys(REASONS, 0)
    for _, version, reason in fleet(n):
        if version:
            per_version[version] = per_version.get(version, 0) + 1
        else:
            failed[reason] += 1
    return {
        "devices per version": per_version,
        "outdated devices": {"": n - sum(failed.values()) - per_version[CURRENT]},
        "failed, by reason": failed,
    }


def post(url, body):
    request = urllib.request.Request(url, data=body, method="POST")
    with urllib.request.urlopen(request, timeout=600) as response:
        response.read()


def query(base, expr):
    """The answer of the store at BASE to EXPR, as {label value: number},
    and the seconds it took."""
    url = f"{base}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    start = time.monotonic()
    with urllib.request.urlopen(url, timeout=600) as response:
        answer = json.load(response)
    took = time.monotonic() - start
    assert answer["status"] == "success", answer
    result = {}
    for r in answer["data"]["result"]:
        key = r["metric"].get("version") or r["metric"].get("reason") or ""
        result[key] = int(float(r["value"][1]))
    return result, took


def wait_for(base, what, n):
    deadline = time.monotonic() + BOUND
    while True:
        try:
            got, _ = query(base, "count(ostrelin_bootloader_version_success)")
            if got.get("") == n:
                return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise SystemExit(f"{what} did not show all {n} devices within {BOUND} s")
        time.sleep(1)


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) * 1024


def disk_bytes(path):
    total = 0
    for folder, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(folder, name)).st_blocks * 512
            except FileNotFoundError:
                pass
    return total


def available_bytes():
    with open("/proc/meminfo") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("MemAvailable:")) * 1024


def start(argv, log):
    return subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT)


def measure(n, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as f:
        f.write("global: {}\n")
    vm_base, prom_base = "http://127.0.0.1:8428", "http://127.0.0.1:9090"
    with open(os.path.join(work, "servers.log"), "wb") as log:
        vm = start([os.path.join(BIN, "victoria-metrics"), "-httpListenAddr=127.0.0.1:8428",
                    f"-storageDataPath={work}/vm", "-retentionPeriod=1d",
                    "-search.latencyOffset=0s", "-search.maxUniqueTimeseries=100000000",
                    "-search.maxSamplesPerQuery=10000000000"], log)
        prom = start([os.path.join(BIN, "prometheus"), f"--config.file={config}",
                      f"--storage.tsdb.path={work}/prometheus", "--web.listen-address=127.0.0.1:9090",
                      "--web.enable-remote-write-receiver"], log)
        agent = start([os.path.join(BIN, "vmagent"), "-httpListenAddr=127.0.0.1:8429",
                       f"-remoteWrite.tmpDataPath={work}/vmagent",
                       f"-remoteWrite.url={prom_base}/api/v1/write"], log)
        try:
            for base in (vm_base, prom_base, "http://127.0.0.1:8429"):
                deadline = time.monotonic() + 60
                while True:
                    try:
                        urllib.request.urlopen(base + ("/-/ready" if base == prom_base else "/health"),
                                               timeout=5).read()
                        break
                    except OSError:
                        if time.monotonic() > deadline:
                            raise SystemExit(f"{base} did not answer")
                        time.sleep(0.2)
            begin = time.monotonic()
            devices = list(fleet(n))
            for first in range(0, n, CHUNK):
                body = exposition(devices[first:first + CHUNK])
                post(vm_base + "/api/v1/import/prometheus", body)
                post("http://127.0.0.1:8429/api/v1/import/prometheus", body)
            wait_for(vm_base, "VictoriaMetrics", n)
            vm_ingest = time.monotonic() - begin
            wait_for(prom_base, "Prometheus", n)
            prom_ingest = time.monotonic() - begin
            urllib.request.urlopen(vm_base + "/internal/force_flush", timeout=600).read()
            want = expected(n)
            rows = {}
            for engine, base, pid, data, ingest in (
                    ("Prometheus", prom_base, prom.pid, "prometheus", prom_ingest),
                    ("VictoriaMetrics", vm_base, vm.pid, "vm", vm_ingest)):
                times = {}
                for name, expr in QUESTIONS.items():
                    took = []
                    for _ in range(5):
                        got, seconds = query(base, expr)
                        assert got == want[name], (engine, name, got, want[name])
                        took.append(seconds)
                    times[name] = statistics.median(took)
                rows[engine] = {"ingest": ingest, "times": times,
                                "memory": resident_bytes(pid) / n,
                                "disk": disk_bytes(os.path.join(work, data)) / n}
            return rows
        finally:
            stop([agent, prom, vm], seconds=60)
            shutil.rmtree(work, ignore_errors=True)


def main():
    results = {}
    for n in SIZES:
        # The last size's memory per device, which falls as the fleet
        # grows, bounds what this one needs, for both stores together.
        if results:
            last = results[max(results)]
            need = n * sum(r["memory"] for r in last.values())
            if need > available_bytes():
                print(f"{n} devices: left out, they would need about {need / 2**30:.0f} GiB "
                      f"of memory and {available_bytes() / 2**30:.0f} GiB is free", flush=True)
                continue
        print(f"{n} devices ...", flush=True)
        results[n] = measure(n, os.path.join(DIR, "work"))
    print()
    print(f"{'devices':>9} {'engine':<16} {'ingest s':>9} " +
          " ".join(f"{name + ' ms':>22}" for name in QUESTIONS) +
          f" {'memory B/dev':>13} {'disk B/dev':>11}")
    previous = None
    for n, rows in results.items():
        for engine, r in rows.items():
            print(f"{n:>9} {engine:<16} {r['ingest']:>9.1f} " +
                  " ".join(f"{r['times'][name] * 1000:>22.1f}" for name in QUESTIONS) +
                  f" {r['memory']:>13.0f} {r['disk']:>11.0f}")
        if previous:
            p_n, p_rows = previous
            for engine, r in rows.items():
                p = p_rows[engine]
                growth = " ".join(f"{r['times'][name] / p['times'][name]:>21.1f}x" for name in QUESTIONS)
                print(f"{'x' + str(n // p_n):>9} {engine:<16} {'':>9} {growth}"
                      f" {r['memory'] * n / (p['memory'] * p_n):>12.1f}x"
                      f" {r['disk'] * n / max(p['disk'] * p_n, 1):>10.1f}x")
        previous = (n, rows)


if __name__ == "__main__":
    main()
