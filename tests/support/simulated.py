"""The simulated fleet of the fleet tests (test_fleet.py, test_push.py,
test_shards.py): its devices, as the export under test writes their
files, and what Prometheus or a store must answer and alert of them."""

import json
import os
import time

from support.exposition import mapped
from support.fleet import make_node, run_export
from support.questions import CURRENT as CURRENT_TEXT, RAW, RECORDED

CURRENT = CURRENT_TEXT.encode()
# The simulated fleet.  Each row: how many devices, their version
# property (None: no node), and their file:
# "new", "old" (written two hours ago), "none" (no file), or "new" with the
# record of an update made before this boot, of the version that booted
# ("updated") or of another one ("not_booted").
FLEET = [
    (56, CURRENT + b"\0", "new"),
    (2, CURRENT + b"\0", "updated"),
    (2, CURRENT + b"\0", "not_booted"),
    (30, b"2024.10-ostrelin-9\0", "new"),
    (15, b"2024.01-ostrelin-7\0", "new"),
    (5, CURRENT + b"\xff\0", "new"),
    (5, None, "new"),
    (2, b"", "new"),
    (3, CURRENT + b"\0", "old"),
    (2, CURRENT + b"\0", "none"),
]


def make_fleet(tmp_path, path):
    """The devices of FLEET in folders of TMP_PATH, each with its node and
    its textfile folder as the export under PATH wrote it: tuples of the
    device's name, version, file and textfile folder."""
    devices = []
    for count, version, file in FLEET:
        for _ in range(count):
            name = f"device-{len(devices) + 1:03}"
            textfiles = tmp_path / name / "textfiles"
            textfiles.mkdir(parents=True)
            write_textfile(textfiles, version, path, file)
            devices.append((name, version, file, textfiles))
    return devices


def scrape_targets(devices, first_port):
    """The scrape targets of DEVICES, each device's node_exporter on its
    own port from FIRST_PORT on, with its name as the label device."""
    return [{"targets": [f"127.0.0.1:{first_port + i}"], "labels": {"device": d[0]}}
            for i, d in enumerate(devices)]


def write_textfile(textfiles, version, path, file="new"):
    """The export's file in TEXTFILES for a device whose version property
    is VERSION, FILE as in FLEET."""
    firmware = make_node(str(textfiles.parent / f"firmware-{time.monotonic_ns()}"), version)
    prom = textfiles / "ostrelin-info.prom"
    record = None
    if file in ("updated", "not_booted"):
        record = textfiles.parent / "record"
        record.mkdir(exist_ok=True)
        installed = record / os.path.basename(os.environ["OSTRELIN_INSTALLED_RECORD"])
        installed.write_bytes(version[:-1] + b"\n" if file == "updated" else b"2025.10-ostrelin-3\n")
        os.utime(installed, (1, 1))
    if file != "none":
        run = run_export(firmware, path, ["prometheus", str(prom)], record=record)
        assert (run.stderr, run.returncode) == (b"", 0), textfiles
    if file == "old":
        os.utime(prom, (time.time() - 7200,) * 2)


def expected_alerts(devices):
    """The example rules' alerts for DEVICES, within the first minutes:
    (alert, state, device) for each."""
    expected = set()
    for name, version, file, _ in devices:
        # A device that pushes with ostrelin-info-push ("pushed") has no
        # file that the rules see.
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
        if file == "not_booted":
            expected.add(("BootloaderUpdateNotBooted", "firing", name))
    return expected


def check_answers(query, devices, alerts=None, recorded=True, at=None):
    """Asks the fleet-wide questions through QUERY (a PromQL expression
    and the query API's parameters to its result), as doc/fleet.md gives
    them and, unless RECORDED is false, as the rules record them, and
    checks that the answers are exactly DEVICES, as make_fleet made them,
    and that the alerts, by ALERTS or as ALERTS (a function) gives them,
    are theirs; returns them as lines to show.  The questions as given are
    asked at AT (a Unix time; now if None): a store that takes pushed
    samples shows the series of one scrape as they come in, so an answer
    is whole only at a time whose samples have all come.  The recorded
    answers may be a rule evaluation behind: they are asked again for up
    to a minute until they are the fleet's."""
    served = [d for d in devices if d[2] != "none"]
    expected_versions = {}
    for _, version, _, _ in served:
        if version:
            text = mapped(version[:-1])
            expected_versions[text] = expected_versions.get(text, 0) + 1
    outdated = {name for name, version, _, _ in served if version and version[:-1] != CURRENT}
    failed = {"missing": sum(1 for d in served if d[1] is None),
              "empty": sum(1 for d in served if d[1] == b""), "unreadable": 0}
    want = {"devices per version": expected_versions, "outdated devices": outdated,
            "failed, by reason": failed, "devices reporting": len(served)}

    def answers(questions, at=None):
        got = {}
        for name, expr in questions.items():
            result = query(expr) if at is None else query(expr, time=at)
            if name == "outdated devices" and questions is RAW:
                got[name] = {r["metric"]["device"] for r in result}
            elif name in ("outdated devices", "devices reporting"):
                got[name] = int(result[0]["value"][1]) if result else 0
            else:
                got[name] = {r["metric"].get("version") or r["metric"]["reason"]:
                             int(r["value"][1]) for r in result}
        return got

    got = answers(RAW, at)
    assert got == want, (got, want)
    scraped = [d for d in devices if d[2] != "pushed"]
    errors = "count(node_textfile_scrape_error == 0)"
    result = query(errors) if at is None else query(errors, time=at)
    assert result[0]["value"][1] == str(len(scraped))
    if recorded:
        want = {**want, "outdated devices": len(outdated)}
        deadline = time.monotonic() + 60
        while answers(RECORDED) != want and time.monotonic() < deadline:
            time.sleep(1)
        assert answers(RECORDED) == want, (answers(RECORDED), want)

    # The rules with a for: are only pending within the run.
    if alerts is None:
        alerts = {(r["metric"]["alertname"], r["metric"]["alertstate"], r["metric"]["device"])
                  for r in query("ALERTS")}
    else:
        alerts = alerts()
    expected = expected_alerts(devices)
    assert alerts == expected, (sorted(alerts - expected), sorted(expected - alerts))
    counts = {}
    for alert, state, _ in alerts:
        counts[f"{alert} ({state})"] = counts.get(f"{alert} ({state})", 0) + 1
    return [f"devices per version: {json.dumps(expected_versions, sort_keys=True)}",
            f"outdated: {len(outdated)} devices, {', '.join(sorted(outdated)[:3])}, ...",
            f"failed reports by reason: {json.dumps(failed, sort_keys=True)}",
            f"alerts: {json.dumps(counts, sort_keys=True)}"]
