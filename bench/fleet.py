"""The central side's cost at fleet sizes, Prometheus and VictoriaMetrics
side by side (a benchmark, not a test; bench/fleet runs it in namespaces
of its own).

For each size, every device's series as a pushing or sharded device
sends them (the export's five, node_exporter's textfile collector's two
and the scrape's own five, as fleet/ keeps them) get a history of SAMPLES
samples 15 s apart, during which a fifth of the devices update their
bootloader (an upgrade wave): from the middle of the history on, they
report the current version, and their old version's series simply ends,
with no staleness marker, as pushed series do.  The history goes into
both stores through their own paths: VictoriaMetrics's import API, and
Prometheus's remote-write receiver through vmagent.  Both keep 15 days.

Then, at one fixed time just after the last sample (the old versions'
series still in the lookback), each fleet-wide question is asked as
doc/fleet.md asks it and as the rules record it (the rules' expressions
evaluated once on each store and written back, as an evaluator would),
the two stores in turn, run by run; every answer must be the fleet as
made, each device once with its latest version.  The table gives the
first (cold) answer's time and the minimum, median and maximum of the
rest; the time to ingest (until each store has taken every sample) and
until all is visible to a query; memory as the growth of the resident set
over the empty store's, both after a forced garbage collection, and its
peak; and disk.  A size that the last one says would not fit in the free
memory for both stores is run with those that fit, alone.

    python3 bench/fleet.py DIR [DEVICES...]

DIR holds Debian's prometheus and victoria-metrics unpacked."""

import functools
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import urllib.parse
import urllib.request

import yaml
from prometheus_client.parser import text_string_to_metric_families

# The tests' own helpers (bench/fleet puts tests/ on the path).
from support import fleet as helpers
from support.exposition import REASONS, prometheus_text
from support.processes import stop
from support.questions import CURRENT, RAW, RECORDED

HERE = os.path.dirname(os.path.abspath(__file__))

DIR = os.path.abspath(sys.argv[1])
SIZES = [int(a) for a in sys.argv[2:]] or [10_000, 100_000, 1_000_000]
BIN = os.path.join(DIR, "unpacked", "usr", "bin")
RULES = os.path.join(HERE, "..", "fleet", "ostrelin-info.rules.yml")
SAMPLES = 10
INTERVAL = 15
RUNS = 10
# What a plain count by version answers during the wave: each device of
# the wave twice.
NAIVE = "count(ostrelin_bootloader_info)"
# Series a request carries, and how long a store may take to show them all.
CHUNK = 50_000
BOUND = 3600
STORES = {
    "Prometheus": {"base": "http://127.0.0.1:9090", "data": "prometheus"},
    "VictoriaMetrics": {"base": "http://127.0.0.1:8428", "data": "vm"},
}


def fleet(n):
    """Each device's number, its version before and after the wave (None
    where the report failed) and the reason it failed (None where it did
    not): mostly three versions, a long tail of 280 others, 2% failures,
    spread evenly over the numbers; a fifth of the devices with a version
    that is not the current one move to it."""
    for i in range(n):
        r = (i * 7919) % 1000
        if r < 15:
            yield i, None, None, "missing"
            continue
        if r < 18:
            yield i, None, None, "empty"
            continue
        if r < 20:
            yield i, None, None, "unreadable"
            continue
        if r < 600:
            version = CURRENT
        elif r < 850:
            version = "2024.10-ostrelin-9"
        elif r < 950:
            version = "2024.01-ostrelin-7"
        else:
            version = f"2023.{i % 40:02d}-vendor-{i % 7}"
        # 200 of each 1000 devices (r from 600 to 800) are in the wave.
        yield i, version, CURRENT if r < 800 else version, None


@functools.lru_cache(maxsize=None)
def exported(version, reason):
    """The export's samples for VERSION, or for the failure REASON, as the
    tests hold its text to: (name, labels, value) each."""
    text = prometheus_text(version and version.encode(), reason, comments=False).decode()
    return [(s.name, s.labels, int(s.value))
            for family in text_string_to_metric_families(text) for s in family.samples]


def series(devices, end):
    """The devices' series with their histories, ending at END (ms), in
    the JSON lines of VictoriaMetrics's import API."""
    times = [end - (SAMPLES - 1 - k) * INTERVAL * 1000 for k in range(SAMPLES)]
    half = SAMPLES // 2
    lines = []

    def add(metric, labels, values, stamps=times):
        lines.append(json.dumps({"metric": {"__name__": metric, **labels},
                                 "values": values, "timestamps": stamps}))

    for i, before, after, reason in devices:
        labels = {"instance": "127.0.0.1:9100", "job": "node", "device": f"device-{i:07d}"}
        # A device in the wave reported its old version for the first half.
        for name, extra, value in exported(after, reason):
            if name == "ostrelin_bootloader_info" and before != after:
                add(name, {**labels, "version": before}, [1] * half, times[:half])
                add(name, {**labels, **extra}, [value] * (SAMPLES - half), times[half:])
            else:
                add(name, {**labels, **extra}, [value] * SAMPLES)
        add("node_textfile_mtime_seconds",
            {**labels, "file": "/var/lib/prometheus/node-exporter/ostrelin-info.prom"},
            [t // 1000 - t // 1000 % 900 for t in times])
        add("node_textfile_scrape_error", labels, [0] * SAMPLES)
        add("up", labels, [1] * SAMPLES)
        for name, value in (("scrape_duration_seconds", 0.004), ("scrape_samples_scraped", 400),
                            ("scrape_samples_post_metric_relabeling", 7),
                            ("scrape_series_added", 0)):
            add(name, labels, [value] * SAMPLES)
    return ("\n".join(lines) + "\n").encode()


def expected(n):
    """The answers of the fleet as made, after the wave."""
    per_version, failed = {}, dict.fromkeys(REASONS, 0)
    for _, _, version, reason in fleet(n):
        if version:
            per_version[version] = per_version.get(version, 0) + 1
        else:
            failed[reason] += 1
    outdated = n - sum(failed.values()) - per_version[CURRENT]
    return {"devices per version": per_version, "outdated devices": outdated,
            "failed, by reason": failed, "devices reporting": n}


def post(url, body):
    request = urllib.request.Request(url, data=body, method="POST")
    with urllib.request.urlopen(request, timeout=600) as response:
        response.read()


def get(url):
    with urllib.request.urlopen(url, timeout=600) as response:
        return response.read()


def query(base, expr, at):
    """The answer of the store at BASE to EXPR at AT (seconds), and the
    seconds it took: {label value: number}, or the number of series of a
    list of devices."""
    start = time.monotonic()
    # nocache: VictoriaMetrics would otherwise answer a repeated question
    # at the same time from its cache of results, which Prometheus has not.
    result = helpers.query(base, expr, timeout=600, time=at, nocache=1)
    took = time.monotonic() - start
    if expr == RAW["outdated devices"]:
        return len(result), took
    if len(result) == 1 and not result[0]["metric"].get("version") and \
            not result[0]["metric"].get("reason"):
        return int(float(result[0]["value"][1])), took
    return {r["metric"].get("version") or r["metric"]["reason"]: int(float(r["value"][1]))
            for r in result}, took


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":")) * 1024


def collected(base, pid):
    """The resident set of the store PID after a forced garbage collection
    (Go's pprof heap profile runs one first)."""
    get(f"{base}/debug/pprof/heap?gc=1")
    return status(pid, "VmRSS")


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


def wait(ready, what):
    deadline = time.monotonic() + BOUND
    while not ready():
        if time.monotonic() > deadline:
            raise SystemExit(f"{what} not within {BOUND} s")
        time.sleep(0.5)


def answers_ok(base, n, at):
    try:
        got, _ = query(base, RAW["devices reporting"], at)
        return got == n
    except OSError:
        return False


def recorded_series(base, at):
    """The rules' recorded series, as one evaluation at AT on the store
    at BASE gives them, in the import API's JSON lines."""
    rules = yaml.safe_load(open(RULES))
    lines = []
    for group in rules["groups"]:
        for rule in group["rules"]:
            if "record" not in rule or "last_timestamp" in rule["record"]:
                continue
            for r in helpers.query(base, rule["expr"], timeout=600, time=at):
                lines.append(json.dumps({"metric": {**r["metric"], "__name__": rule["record"]},
                                         "values": [float(r["value"][1])],
                                         "timestamps": [int(at * 1000)]}))
    return ("\n".join(lines) + "\n").encode()


def appended(base):
    """The samples that Prometheus at BASE has taken into its head."""
    total = 0
    for line in get(f"{base}/metrics").decode().splitlines():
        if line.startswith("prometheus_tsdb_head_samples_appended_total"):
            total += float(line.rsplit(" ", 1)[1])
    return total


def samples_of(body):
    return sum(len(json.loads(line)["values"]) for line in body.splitlines())


def measure(n, work, engines):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as f:
        f.write("global: {}\n")
    agent_base = "http://127.0.0.1:8429"
    with open(os.path.join(work, "servers.log"), "wb") as log:
        processes = {}
        if "VictoriaMetrics" in engines:
            processes["VictoriaMetrics"] = subprocess.Popen(
                [os.path.join(BIN, "victoria-metrics"), "-httpListenAddr=127.0.0.1:8428",
                 f"-storageDataPath={work}/vm", "-retentionPeriod=15d",
                 "-search.maxUniqueTimeseries=100000000", "-search.maxSamplesPerQuery=10000000000"],
                stdout=log, stderr=subprocess.STDOUT)
        if "Prometheus" in engines:
            processes["Prometheus"] = subprocess.Popen(
                [os.path.join(BIN, "prometheus"), f"--config.file={config}",
                 f"--storage.tsdb.path={work}/prometheus", "--storage.tsdb.retention.time=15d",
                 "--web.listen-address=127.0.0.1:9090", "--web.enable-remote-write-receiver"],
                stdout=log, stderr=subprocess.STDOUT)
            processes["vmagent"] = subprocess.Popen(
                [os.path.join(BIN, "vmagent"), "-httpListenAddr=127.0.0.1:8429",
                 f"-remoteWrite.tmpDataPath={work}/vmagent",
                 "-remoteWrite.url=http://127.0.0.1:9090/api/v1/write"],
                stdout=log, stderr=subprocess.STDOUT)
        try:
            for name, p in processes.items():
                base = STORES[name]["base"] if name in STORES else agent_base
                path = "/-/ready" if name == "Prometheus" else "/health"
                helpers.wait_for(base + path, time.monotonic() + BOUND, name)
            empty = {e: collected(STORES[e]["base"], processes[e].pid) for e in engines}
            # The history ends a minute ago, so that no store holds any of
            # it back as too recent; the questions are asked just after it.
            end = (int(time.time()) - 60) * 1000
            at = end / 1000 + 1
            # Made beforehand, so that the ingestion's time is the stores'.
            devices = list(fleet(n))
            per_chunk = max(1, CHUNK // 12)
            chunks, total = [], 0
            for first in range(0, n, per_chunk):
                body = series(devices[first:first + per_chunk], end)
                total += samples_of(body)
                chunks.append(os.path.join(work, f"chunk-{first}"))
                with open(chunks[-1], "wb") as f:
                    f.write(body)
            del devices
            paths = {"VictoriaMetrics": STORES["VictoriaMetrics"]["base"] + "/api/v1/import",
                     "Prometheus": agent_base + "/api/v1/import"}
            ingest, visible = {}, {}
            for e in engines:
                begin = time.monotonic()
                for chunk in chunks:
                    with open(chunk, "rb") as f:
                        post(paths[e], f.read())
                if e == "VictoriaMetrics":
                    ingest[e] = time.monotonic() - begin
                    get(STORES[e]["base"] + "/internal/force_flush")
                else:
                    wait(lambda: appended(STORES[e]["base"]) >= total, "Prometheus taking all")
                    ingest[e] = time.monotonic() - begin
                wait(lambda: answers_ok(STORES[e]["base"], n, at), f"{e} showing all {n} devices")
                visible[e] = time.monotonic() - begin
            for chunk in chunks:
                os.unlink(chunk)
            peak = {e: status(processes[e].pid, "VmHWM") for e in engines}
            grown = {e: collected(STORES[e]["base"], processes[e].pid) - empty[e] for e in engines}

            # The recorded series, from one evaluation on each store.
            for e in engines:
                post(paths[e], recorded_series(STORES[e]["base"], at))
                if e == "VictoriaMetrics":
                    get(STORES[e]["base"] + "/internal/force_flush")
            want = expected(n)
            for e in engines:
                wait(lambda: query(STORES[e]["base"], RECORDED["devices reporting"], at)[0] == n,
                     f"{e}'s recorded series")

            times = {e: {} for e in engines}
            naive = {}
            for e in engines:
                naive[e], _ = query(STORES[e]["base"], NAIVE, at)
            for form, questions in (("raw", RAW), ("recorded", RECORDED)):
                for name, expr in questions.items():
                    took = {e: [] for e in engines}
                    for _ in range(RUNS):
                        for e in engines:
                            got, seconds = query(STORES[e]["base"], expr, at)
                            assert got == want[name], (e, form, name, got, want[name])
                            took[e].append(seconds)
                    for e in engines:
                        times[e][(form, name)] = took[e]
            return {e: {"ingest": ingest[e], "visible": visible[e], "times": times[e],
                        "growth": grown[e], "peak": peak[e], "empty": empty[e],
                        "disk": disk_bytes(os.path.join(work, STORES[e]["data"])),
                        "naive": naive[e]} for e in engines}
        finally:
            stop(list(processes.values())[::-1], seconds=120)
            shutil.rmtree(work, ignore_errors=True)


def main():
    results = {}
    for n in SIZES:
        # The last size's peak per device, which falls as the fleet grows,
        # bounds what this one needs; stores that do not fit side by side
        # are run one at a time, those that do not fit at all not.
        together = [list(STORES)]
        if results:
            last_n = max(results)
            need = {e: n * r["peak"] / last_n for e, r in results[last_n].items()}
            # A fifth kept free: the estimate is a straight line.
            free = available_bytes() * 0.8
            if sum(need.values()) > free:
                together = [[e] for e in STORES if need.get(e, free) < free]
                print(f"{n} devices: both stores would need about "
                      f"{sum(need.values()) / 2**30:.0f} GiB of memory and "
                      f"{free / 0.8 / 2**30:.0f} GiB is free; run alone: "
                      f"{', '.join(e for e, in together) or 'none'}", flush=True)
        if not together:
            continue
        print(f"{n} devices, {SAMPLES} samples a series, a fifth in the wave ...", flush=True)
        results[n] = {}
        for engines in together:
            results[n].update(measure(n, os.path.join(DIR, "work"), engines))
        show(results)


def show(results):
    print()
    print(f"{'devices':>9} {'store':<16} {'ingest s':>8} {'visible s':>9} "
          f"{'growth B/dev':>12} {'peak B/dev':>10} {'disk B/dev':>10} {'naive count':>11}")
    for n, rows in results.items():
        for e, r in rows.items():
            print(f"{n:>9} {e:<16} {r['ingest']:>8.1f} {r['visible']:>9.1f} "
                  f"{r['growth'] / n:>12.0f} {r['peak'] / n:>10.0f} {r['disk'] / n:>10.0f} "
                  f"{r['naive']:>11}")
    print()
    print(f"{'devices':>9} {'store':<16} {'question':<32} {'first ms':>9} {'min ms':>8} "
          f"{'median ms':>9} {'max ms':>8}")
    for n, rows in results.items():
        for e, r in rows.items():
            for (form, name), took in r["times"].items():
                rest = took[1:]
                print(f"{n:>9} {e:<16} {form + ' ' + name:<32} {took[0] * 1000:>9.1f} "
                      f"{min(rest) * 1000:>8.1f} {statistics.median(rest) * 1000:>9.1f} "
                      f"{max(rest) * 1000:>8.1f}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
