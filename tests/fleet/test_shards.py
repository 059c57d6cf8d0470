"""The central side past one server, as fleet/ configures it: the
simulated fleet scraped by three Prometheus agents that share it out by
hash, each remote-writing into VictoriaMetrics, where vmalert evaluates
the example rules once for the whole fleet and sends to an Alertmanager
HA pair.  The store must answer the fleet-wide questions exactly as one
Prometheus does, as doc/fleet.md asks them and as the rules record them,
also while a shard restarts and during an upgrade wave, when each device
counts once, with its new version; the webhook behind the pair
must hear of each alert group once, naming exactly its devices, also when
the Alertmanager that would have sent it has been killed."""

import json
import signal
import subprocess
import time
import urllib.request

import yaml

from support.fleet import (DEDUP, PAIR, PROMETHEUS, RULES, SOURCE, VICTORIA_METRICS,
                           alertmanager_pair, node_exporter, query, rfc3339, userland,
                           vmalert_command, wait_for, Webhook)
from support.simulated import (CURRENT, check_answers, expected_alerts, make_fleet, scrape_targets,
                               write_textfile)
from support.processes import servers

SHARD_CONFIG = f"{SOURCE}/fleet/prometheus-shard.yml"
OLDER = (b"2024.01-ostrelin-7", b"2024.10-ostrelin-9")
# The series that the shards keep, with those of each scrape and of vmalert.
KEPT = ("ostrelin_", "node_textfile_", "up", "scrape_", "ALERTS", "version:", "reason:",
        ":ostrelin_", "instance_job_device:")
SHARDS = 3
BOUND = 420
STORE = "http://127.0.0.1:8428"
FIRST_PORT = 20001
# vmalert's interval, in seconds.
EVALUATION = 15
# Long enough for the Alertmanager that is second in line to have sent.
SETTLE = 25


def shard_config(tmp_path, number, targets):
    """fleet/prometheus-shard.yml for shard NUMBER, with only where its
    targets and the store are changed."""
    config = yaml.safe_load(open(SHARD_CONFIG))
    job = config["scrape_configs"][0]
    job["file_sd_configs"][0]["files"] = [str(targets)]
    assert job["relabel_configs"][0]["modulus"] == SHARDS
    job["relabel_configs"][1]["regex"] = str(number)
    config["remote_write"][0]["url"] = f"{STORE}/api/v1/write"
    path = tmp_path / f"shard-{number}.yml"
    path.write_text(json.dumps(config))
    return path


def test_shards(tmp_path, capsys):
    start = time.monotonic()
    deadline = start + BOUND
    path = userland(str(tmp_path / "bin"), "debian")
    final = make_fleet(tmp_path, path)
    # The unreadable devices read well until one Alertmanager is gone.
    late = [d for d in final if d[1] == b""]
    early = [(n, CURRENT + b"\0" if v == b"" else v, f, t) for n, v, f, t in final]
    for _, version, _, textfiles in late:
        write_textfile(textfiles, CURRENT + b"\0", path)
    devices_file = tmp_path / "devices.yml"
    devices_file.write_text(json.dumps(scrape_targets(final, FIRST_PORT)))

    def shard(number):
        # In agent mode, a shard scrapes and sends, keeping only a
        # write-ahead log for what it has not sent yet.
        return subprocess.Popen(
            [PROMETHEUS, "--enable-feature=agent",
             f"--config.file={shard_config(tmp_path, number, devices_file)}",
             f"--storage.agent.path={tmp_path / f'shard-{number}'}",
             f"--web.listen-address=127.0.0.1:{9090 + 100 * number}"],
            stdout=log, stderr=subprocess.STDOUT)

    def store(expr, **params):
        return query(STORE, expr, **params)

    def wait(until, what):
        while not until():
            assert time.monotonic() < deadline, f"not within {BOUND} s: {what}"
            time.sleep(0.5)

    def scraped_since(moment):
        """Every device in the store, once, with a sample after MOMENT."""
        fresh = store(f"count(count by (device) (timestamp(up) > {moment}))")
        return fresh and int(fresh[0]["value"][1]) == len(final)

    def vmalert(path):
        with urllib.request.urlopen(f"http://127.0.0.1:8880/api/v1/{path}", timeout=10) as r:
            return json.load(r)["data"]

    def evaluated_since(moment):
        """vmalert has evaluated the rules on the store as it was at
        MOMENT or later: it asks for the time of the evaluation rounded
        down to its interval."""
        groups = vmalert("rules")["groups"]
        return groups and all(rfc3339(g["lastEvaluation"]) > moment + EVALUATION for g in groups)

    def settle(moment, what):
        """Waits until every device has been scraped since MOMENT and the
        rules have been evaluated on that."""
        wait(lambda: scraped_since(moment), f"every device scraped {what}")
        complete = time.time()
        wait(lambda: evaluated_since(complete), f"the rules evaluated {what}")
        return complete

    def alerts():
        """The alerts as vmalert, which evaluates the rules, has them."""
        return {(a["name"], a["state"], a["labels"]["device"])
                for a in vmalert("alerts")["alerts"] or []}

    def check(devices, at=None):
        return check_answers(store, devices, alerts, at=at)

    webhook = Webhook.start()
    with servers(tmp_path, [webhook.shutdown]) as (log, processes):
        for i, (_, _, _, textfiles) in enumerate(final):
            processes.append(node_exporter(FIRST_PORT + i, textfiles, log))
        processes.append(subprocess.Popen(
            [VICTORIA_METRICS, f"-storageDataPath={tmp_path / 'store'}",
             "-httpListenAddr=127.0.0.1:8428", "-search.latencyOffset=0s", DEDUP],
            stdout=log, stderr=subprocess.STDOUT))
        pair = alertmanager_pair(tmp_path, log)
        processes.extend(pair.values())
        wait_for(f"{STORE}/health", deadline, "VictoriaMetrics")
        shards = [shard(n) for n in range(SHARDS)]
        processes.extend(shards)
        processes.append(subprocess.Popen(
            vmalert_command(RULES, STORE, EVALUATION), stdout=log, stderr=subprocess.STDOUT))

        # Each device in the store once, the rules evaluated after
        # that: the answers are the fleet's.
        complete = settle(time.time(), "at first")
        assert store("max(count by (device) (up))")[0]["value"][1] == "1"
        # Only what the rules and the questions read came (the
        # node_exporters serve their stat collector's series too).
        with urllib.request.urlopen(f"{STORE}/api/v1/label/__name__/values", timeout=10) as r:
            names = set(json.load(r)["data"])
        assert names and not {n for n in names if not n.startswith(KEPT)}, names
        answers = {"first": check(early, complete)}
        wait(lambda: len(Webhook.received) >= 2, "the first notifications")
        time.sleep(SETTLE)
        first = len(Webhook.received)

        # A shard down: its devices' last samples still answer; back
        # up, it goes on from its log and nothing is counted twice.
        shards[1].send_signal(signal.SIGTERM)
        shards[1].wait(timeout=30)
        answers["a shard down"] = check(early)
        restarted = time.time()
        shards[1] = shard(1)
        processes.append(shards[1])
        wait(lambda: scraped_since(restarted), "every device scraped after the restart")
        assert store("max(count by (device) (up))")[0]["value"][1] == "1"
        answers["the shard back"] = check(early)

        # The Alertmanager that sends first goes; the other must send
        # the next group, once, and not send the first ones again.
        status = {}
        for web, _ in PAIR:
            with urllib.request.urlopen(f"http://127.0.0.1:{web}/api/v2/status",
                                        timeout=10) as r:
                status[web] = json.load(r)["cluster"]
        assert all(len(s["peers"]) == 2 for s in status.values()), status
        killed = min(status, key=lambda web: status[web]["name"])
        pair[killed].kill()
        pair[killed].wait()
        changed = time.time()
        for _, _, _, textfiles in late:
            write_textfile(textfiles, b"", path)
        wait(lambda: len(Webhook.received) >= first + 1, "the notification after the kill")
        time.sleep(SETTLE)
        complete = settle(changed, "after the change")
        answers["one Alertmanager killed"] = check(final, complete)

        # An upgrade wave: a fifth of the devices, the first of those
        # on the older versions, update to the current one.  While the
        # old versions' last samples are still in the store's
        # lookback, each device counts once, with its new version.
        older = [i for i, d in enumerate(final) if d[1] and d[1][:-1] in OLDER]
        wave = older[:len(final) // 5]
        assert len(wave) == len(final) // 5
        upgraded = list(final)
        for i in wave:
            name, _, file, textfiles = final[i]
            write_textfile(textfiles, CURRENT + b"\0", path)
            upgraded[i] = (name, CURRENT + b"\0", file, textfiles)
        waved = time.time()
        complete = settle(waved, "after the wave")
        answers["during the wave"] = check(upgraded, complete)

    firing = {}
    for alert, state, device in expected_alerts(final):
        if state == "firing":
            firing.setdefault(alert, set()).add(device)
    # What the wave resolves is sent a group interval later, after the
    # test has ended.
    sent = [(at, n["groupLabels"]["alertname"], n["externalURL"],
             {a["labels"]["device"] for a in n["alerts"]}) for at, n in Webhook.received
            if at < waved]
    # Each alert says which device it is about.
    for _, n in Webhook.received:
        for a in n["alerts"]:
            assert a["annotations"]["summary"].startswith(a["labels"]["device"] + " "), a
    assert sorted(alert for _, alert, _, _ in sent) == sorted(firing), sent
    for at, alert, _, devices in sent:
        assert devices == firing[alert], alert
        assert (at > changed) == (alert == "BootloaderVersionUnreadable"), alert
    with capsys.disabled():
        print(f"\n{len(final)} devices over {SHARDS} shards: {time.monotonic() - start:.0f} s")
        for when, lines in answers.items():
            print(f"{when}: " + "; ".join(lines))
        print(f"killed the Alertmanager on port {killed}, which sends first")
        for at, alert, url, devices in sent:
            print(f"webhook, {at - complete:.0f} s after all were scraped: {alert} from {url}, "
                  f"{len(devices)} devices: {', '.join(sorted(devices)[:3])}, ...")
