"""Devices that the central side cannot scrape push instead, as fleet/
configures them: vmagent scraping the device's own node_exporter, or
OpenWrt's busybox alone running ostrelin-info-push, into VictoriaMetrics behind
vmauth, whose configuration ostrelin-vmauth-config makes from the device
list, naming each device by its token.  Each device is a network
namespace of its own behind a filter that, as NAT does, lets out only the
device's own connections and lets in only their answers.  vmalert
evaluates the shipped rules on the store and sends to the Alertmanager
pair.  One device changes its token on the way; then the links of a third
of the devices are cut for a minute, two of those update their
bootloader meanwhile (an upgrade wave), and one device stops pushing.
After, the store must hold every sample that each agent took across the
cut and the rotation, each once; the fleet-wide questions must count each
device once, with its latest version; and the webhook must have heard of
exactly the alerts that the devices call for, the stopped one's too."""

import json
import os
import random
import re
import secrets
import shlex
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest
import yaml
from prometheus_client.parser import text_string_to_metric_families

from support.fleet import (DEDUP, PUSH, RULES, SOURCE, VICTORIA_METRICS, VMAGENT, VMAUTH_CONFIG,
                           alertmanager_pair, device_command, make_node, make_vmauth_config,
                           node_exporter, query, resident_kib, rfc3339, run_export, userland,
                           vmalert_command, vmauth_command, wait_for, Webhook)
from support.simulated import CURRENT, check_answers, expected_alerts
from support.exposition import mapped
from support.processes import servers, stop

AGENT_CONFIG = os.path.join(SOURCE, "fleet", "vmagent.yml")

# Each device: how it pushes and its version property (None: no node).
DEVICES = [
    ("agent", CURRENT + b"\0"),
    ("agent", b"2024.10-ostrelin-9\0"),
    ("agent", CURRENT + b"\xff\0"),
    # A bootloader that tries to speak for another device.
    ("agent", b'x"} ostrelin_bootloader_info{device="device-0001",version="' + CURRENT + b"\0"),
    ("agent", b"2025.04\nsecond line\0"),
    ("agent", None),
    ("busybox", CURRENT + b"\0"),
    ("busybox", b"2024.01-ostrelin-7\xc3\0"),
    ("busybox", b""),
]
# The devices (by index) whose links are cut: a third of each kind.
CUT = {1, 3, 7}
CUT_SECONDS = 65
# The devices that update to the current version while cut, one of each
# kind; the one that changes its token; the one that stops pushing when
# the cut begins.
WAVE = {1, 7}
ROTATED = 2
STOPPED = 8
# BootloaderReportsStopped's silence, shortened from the rules' 10 minutes
# to fit the test, but longer than any cut device's.
SILENCE = 180
EVALUATION = 15
# The interval that fleet/vmagent.yml sets, which the busybox devices
# push at too.
INTERVAL = int(yaml.safe_load(open(AGENT_CONFIG))["global"]["scrape_interval"].rstrip("s"))
BOUND = 540
CENTRAL = "10.9.0.1"
STORE = "http://127.0.0.1:8428"
# What a device's filter lets pass: outgoing connections and their answers.
NAT = """
table inet nat {
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "eth0" ct state established,related accept
    iifname "eth0" drop
  }
}
"""
# A link that is down: nothing passes either way.
CUT_LINK = """
table inet cut {
  chain input { type filter hook input priority -10; iifname "eth0" drop; }
  chain output { type filter hook output priority -10; oifname "eth0" drop; }
}
"""


def run(argv, stdin=None):
    subprocess.run(argv, input=stdin, check=True, capture_output=True, timeout=30)


class Device:
    def __init__(self, number, kind, version, tmp_path):
        self.name = f"device-{number:04}"
        self.kind, self.version = kind, version
        self.folder = tmp_path / self.name
        self.firmware = make_node(str(self.folder / "firmware"), version)
        self.token = self.folder / "push-token"
        self.token.write_text(secrets.token_hex(16))
        self.token.chmod(0o600)
        self.address = f"10.9.0.{number + 1}"
        # A network namespace held by a process that ends by itself.
        self.holder = subprocess.Popen(
            ["unshare", "--net", "sh", "-c", f"echo ready; exec sleep {BOUND}"],
            stdout=subprocess.PIPE)
        assert self.holder.stdout.readline() == b"ready\n"
        self.enter = ["nsenter", f"--net=/proc/{self.holder.pid}/ns/net"]
        run(["ip", "link", "add", self.name, "type", "veth", "peer", "name", "eth0",
             "netns", str(self.holder.pid)])
        run(["ip", "link", "set", self.name, "master", "fleet", "up"])
        for command in (["ip", "link", "set", "lo", "up"],
                        ["ip", "address", "add", f"{self.address}/16", "dev", "eth0"],
                        ["ip", "link", "set", "eth0", "up"]):
            run(self.enter + command)
        run(self.enter + ["nft", "-f", "-"], NAT.encode())

    def cut(self):
        run(self.enter + ["nft", "-f", "-"], CUT_LINK.encode())

    def restore(self):
        run(self.enter + ["nft", "delete", "table", "inet", "cut"])

    def textfile(self):
        """The export's file as the device wrote it."""
        folder = "textfiles" if self.kind == "agent" else "run"
        return (self.folder / folder / "ostrelin-info.prom").read_text()


def agent_argv(places):
    """vmagent's command line as fleet/vmagent.yml's comment gives it, with
    PLACES (flag: value) instead of the device's own."""
    text = open(AGENT_CONFIG).read()
    line = re.search(r"^#   (vmagent .*?)^#$", text, re.S | re.M).group(1)
    argv = shlex.split(re.sub(r"\\\n#", "", line))
    flags = [a.partition("=") for a in argv[1:]]
    assert set(places) <= {f for f, _, _ in flags}, argv
    return [VMAGENT] + [f"{f}={places.get(f, v)}" for f, _, v in flags]


def agent_command(device):
    """vmagent's command line on DEVICE, sending to the central side."""
    return device.enter + agent_argv({
        "-promscrape.config": AGENT_CONFIG,
        "-remoteWrite.url": f"http://{CENTRAL}:8427/api/v1/write",
        "-remoteWrite.bearerTokenFile": str(device.token),
        "-remoteWrite.tmpDataPath": str(device.folder / "vmagent")})


def start_agent(device, log):
    """The device's node_exporter, on every address, as a device has it,
    and its vmagent, as fleet/vmagent.yml says, after the export has
    written the file, as at boot."""
    textfiles = device.folder / "textfiles"
    textfiles.mkdir(exist_ok=True)
    export = run_export(device.firmware, userland(str(device.folder / f"bin-{time.monotonic_ns()}"),
                                                  "debian"),
                        ["prometheus", str(textfiles / "ostrelin-info.prom")])
    assert (export.stderr, export.returncode) == (b"", 0), device.name
    return [node_exporter(9100, textfiles, log, address="0.0.0.0", prefix=device.enter),
            subprocess.Popen(agent_command(device), stdout=log, stderr=subprocess.STDOUT)]


def push_command(device):
    """ostrelin-info-push on a device with OpenWrt's busybox alone, over
    plain http to the central side, which this test's network alone
    reaches."""
    path = userland(str(device.folder / "bin"), "openwrt")
    (device.folder / "run").mkdir()
    return device.enter + device_command(device.firmware, [
        "/usr/bin/env", "-i", f"PATH={path}", PUSH, "--allow-http",
        f"http://{CENTRAL}:8427/api/v1/import/prometheus", str(device.token),
        str(device.folder / "run" / "ostrelin-info.prom")])


class Pushes:
    """The busybox devices' pushes, one each INTERVAL, as cron would run
    them, and how each ended."""

    def __init__(self, devices):
        self.commands = {d.name: push_command(d) for d in devices}
        self.stopped = set()
        self.running, self.ended, self.next = [], [], 0.0

    def tick(self):
        for started, name, p in list(self.running):
            if p.poll() is not None:
                self.ended.append((started, time.time(), name, p.returncode, p.stderr.read()))
                self.running.remove((started, name, p))
        if time.monotonic() >= self.next:
            self.next = time.monotonic() + INTERVAL
            for name, command in self.commands.items():
                if name in self.stopped:
                    continue
                self.running.append((time.time(), name, subprocess.Popen(
                    command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)))

    def stop(self):
        stop([p for _, _, p in self.running])


def samples(metric, **times):
    """Every sample of METRIC's series in the store, by device, within the
    start and end TIMES (in seconds) if given: the series' labels and the
    sample times in seconds."""
    url = f"{STORE}/api/v1/export?" + urllib.parse.urlencode({"match[]": metric, **times})
    with urllib.request.urlopen(url, timeout=30) as response:
        series = [json.loads(line) for line in response.read().splitlines()]
    found = {}
    for s in series:
        found.setdefault(s["metric"].get("device"), []).append(
            (s["metric"], [t / 1000 for t in s["timestamps"]], s["values"]))
    return found


def post(path, token, body=None):
    """What vmauth answers a device with TOKEN: the HTTP status."""
    request = urllib.request.Request(f"http://{CENTRAL}:8427{path}", data=body,
                                     headers={"Authorization": f"Bearer {token}"})
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status
    except urllib.error.HTTPError as error:
        return error.code


def rules_file(tmp_path):
    """The shipped rules, with BootloaderReportsStopped's silence SILENCE."""
    text = open(RULES).read()
    assert text.count("> 600") == 1
    path = tmp_path / "rules.yml"
    path.write_text(text.replace("> 600", f"> {SILENCE}"))
    return path


def scraped_metric(url, name):
    """The value of NAME, a metric's name with its labels as the metrics
    page at URL writes them, or None."""
    with urllib.request.urlopen(url, timeout=10) as response:
        page = response.read().decode()
    for family in text_string_to_metric_families(page):
        for sample in family.samples:
            if sample.name == name or f"{sample.name}{{" + ", ".join(
                    f'{k}="{v}"' for k, v in sample.labels.items()) + "}" == name:
                return sample.value
    return None


def outcome(check):
    """What CHECK returned, or the AssertionError it failed with, which the
    test of its claim raises again: the run goes on to the other claims."""
    try:
        return check(), None
    except AssertionError as failure:
        return None, failure


class Seen:
    """What the run of the fleet saw, for the tests below to judge."""


@pytest.fixture(scope="module")
def run_fleet(tmp_path_factory, request):
    """The fleet's run, as this file's docstring tells it, ended whole
    before any test judges it, so that its servers are gone before the
    tests below start their own on the same ports.  A wait that runs out
    fails the run; what it must show is left to the tests."""
    tmp_path = tmp_path_factory.mktemp("push")
    seen = Seen()
    start = time.monotonic()
    deadline = start + BOUND
    run(["ip", "link", "add", "fleet", "type", "bridge"])
    run(["ip", "address", "add", f"{CENTRAL}/16", "dev", "fleet"])
    run(["ip", "link", "set", "fleet", "up"])
    devices = [Device(i + 1, kind, version, tmp_path) for i, (kind, version) in enumerate(DEVICES)]
    seen.devices = devices
    agents = [d for d in devices if d.kind == "agent"]
    central = tmp_path / "central"
    central.mkdir()
    auth_config = make_vmauth_config(central, STORE, {d.name: d.token.read_text() for d in devices})
    rotated = devices[ROTATED]

    agent_processes = {}
    pushes = None
    webhook = Webhook.start()
    # The pushes and the webhook end first, the devices and the servers then.
    with servers(tmp_path, [lambda: pushes and pushes.stop(), webhook.shutdown,
                            *[d.holder for d in devices]]) as (log, processes):
        store = subprocess.Popen(
            [VICTORIA_METRICS, f"-storageDataPath={tmp_path / 'store'}",
             "-httpListenAddr=127.0.0.1:8428", "-search.latencyOffset=0s", DEDUP],
            stdout=log, stderr=subprocess.STDOUT)
        processes.append(store)
        auth = subprocess.Popen(
            vmauth_command(auth_config, f"{CENTRAL}:8427"),
            env={"PATH": os.environ["PATH"]}, stdout=log, stderr=subprocess.STDOUT)
        processes.append(auth)
        processes.extend(alertmanager_pair(tmp_path, log).values())
        wait_for(f"{STORE}/health", deadline, "VictoriaMetrics")
        wait_for(f"http://{CENTRAL}:8427/metrics", deadline, "vmauth")
        for d in agents:
            agent_processes[d.name] = start_agent(d, log)
            processes.extend(agent_processes[d.name])

        def wait(seconds=None, until=None, what=""):
            end = time.monotonic() + (seconds or 0)
            while (until and not until()) or (seconds and time.monotonic() < end):
                assert time.monotonic() < deadline, (
                    f"not within {BOUND} s: {what}; the store has "
                    f"{ {k: len(v[0][1]) for k, v in samples('ostrelin_bootloader_version_success').items()} }"
                    f", the last pushes ended {pushes and pushes.ended[-3:]}")
                if pushes:
                    pushes.tick()
                time.sleep(0.2)

        def pushed(count, after=0):
            found = samples("ostrelin_bootloader_version_success")
            return all(len([t for t in found.get(d.name, [(0, [], 0)])[0][1] if t > after])
                       >= count for d in (agents if pushes is None else devices)
                       if pushes is None or d.name not in pushes.stopped)

        def requests(user):
            return scraped_metric(f"http://{CENTRAL}:8427/metrics",
                                  f'vmauth_user_requests_total{{username="{user}"}}')

        def reload_auth(until, what):
            auth.send_signal(signal.SIGHUP)
            wait(until=until, what=what)

        def vmalert(path):
            with urllib.request.urlopen(f"http://127.0.0.1:8880/api/v1/{path}",
                                        timeout=10) as r:
                return json.load(r)["data"]

        def alerts():
            return {(a["name"], a["state"], a["labels"]["device"])
                    for a in vmalert("alerts")["alerts"] or []}

        def check():
            # The rules evaluated, and the questions asked, on the store as
            # it was at MOMENT, when the samples stamped before it were on
            # their way: by the evaluation after it, they have all come.
            moment = time.time()
            wait(until=lambda: all(rfc3339(g["lastEvaluation"]) > moment + EVALUATION
                                   for g in vmalert("rules")["groups"]),
                 what="the rules evaluated")
            return check_answers(lambda expr, **params: query(STORE, expr, **params),
                                 fleet(devices), alerts, at=moment)

        # Whether the central side reaches a device's node_exporter, which
        # listens, as its agent's samples show.
        wait(until=lambda: pushed(1), what="every agent's first sample")
        seen.reached = []
        for d in agents:
            try:
                socket.create_connection((d.address, 9100), timeout=1).close()
                seen.reached.append(d.name)
            except OSError:
                pass
        pushes = Pushes([d for d in devices if d.kind == "busybox"])
        wait(until=lambda: pushed(2), what="two samples of every device")
        # The rules from when every device has pushed, so that each
        # alert's first notice names all of its devices.
        processes.append(subprocess.Popen(
            vmalert_command(rules_file(tmp_path), STORE, EVALUATION), stdout=log, stderr=subprocess.STDOUT))
        wait_for("http://127.0.0.1:8880/health", deadline, "vmalert")
        seen.answers = {"at first": outcome(check)}

        # A new token, let in beside the old one; the device takes it;
        # then the old one goes.  Every sample must still come.
        old_token, new_token = rotated.token.read_text(), secrets.token_hex(16)
        (central / "tokens" / f"{rotated.name}.next").write_text(new_token)
        make_vmauth_config(central, STORE)
        reload_auth(lambda: requests(f"{rotated.name}.next") is not None, "the next token loaded")
        replacement = rotated.folder / "push-token.new"
        replacement.write_text(new_token)
        replacement.chmod(0o600)
        os.rename(replacement, rotated.token)
        wait(until=lambda: requests(f"{rotated.name}.next"), what="a push with the next token")
        os.rename(central / "tokens" / f"{rotated.name}.next", central / "tokens" / rotated.name)
        make_vmauth_config(central, STORE)
        before = requests(rotated.name) or 0
        reload_auth(lambda: (requests(rotated.name) or 0) > before, "a push after the rotation")
        seen.old_token = post("/api/v1/import/prometheus", old_token, b"x 1\n")

        # The cut, during which two cut devices update and one device
        # stops pushing.
        seen.cut_start = time.time()
        for i in CUT:
            devices[i].cut()
        pushes.stopped.add(devices[STOPPED].name)
        for i in WAVE:
            d = devices[i]
            d.old_version, d.version = d.version, CURRENT + b"\0"
            make_node(str(d.firmware), d.version)
            if d.kind == "agent":
                # An update reboots: the agent stops, keeping what it
                # could not send, and starts again after the export.
                stop(agent_processes[d.name][::-1], seconds=30)
                agent_processes[d.name] = start_agent(d, log)
                processes.extend(agent_processes[d.name])
        wait(seconds=CUT_SECONDS)
        # The cut ends before the links come back: a push that waited in
        # its connect gets through the moment its link is restored, and
        # the store stamps its sample then.
        seen.cut_end = time.time()
        for i in CUT:
            devices[i].restore()
        # An agent sends what it kept in the order it took it, so two
        # samples after the cut mean that all from before have come.
        wait(until=lambda: pushed(2, after=seen.cut_end), what="samples after the cut")
        seen.end = time.time()
        seen.answers["after the cut and the wave"] = outcome(check)

        # The stopped device, once silent for SILENCE: alerted, and the
        # webhook told.
        stopped = devices[STOPPED].name
        wait(until=lambda: ("BootloaderReportsStopped", stopped) in notified(),
             what="the notification of the stopped device")
        seen.alerts = alerts()
        pushes.stop()
        seen.pushes = pushes.ended
        seen.successes = samples("ostrelin_bootloader_version_success")
        seen.infos = samples("ostrelin_bootloader_info")
        seen.failures = samples("ostrelin_bootloader_version_failure")

        # What else would speak for a device: a wrong token, what an unset
        # token would have stood for, a device's own reading, and a
        # device's claim to be another one.
        impostor, victim = devices[6], devices[0]
        seen.posts = {
            "a wrong token": post("/api/v1/import/prometheus", "not-a-token", b"x 1\n"),
            "an unset token's placeholder":
                post("/api/v1/import/prometheus", "%{OSTRELIN_TOKEN_device_0002}", b"x 1\n"),
            "a device's reading": post("/api/v1/query?query=up", impostor.token.read_text())}
        forged = f'ostrelin_forged{{device="{victim.name}"}} 1\n'.encode()
        seen.forged = post("/api/v1/import/prometheus", impostor.token.read_text(), forged)
        if seen.forged == 204:
            wait(until=lambda: samples("ostrelin_forged"), what="the forged sample")
        seen.forged_under = list(samples("ostrelin_forged"))
        seen.impostor = impostor.name
        node, agent = agent_processes[devices[0].name]
        memory = {what: resident_kib(p.pid) // 1024 for what, p in
                  (("VictoriaMetrics", store), ("vmauth", auth), ("a vmagent", agent),
                   ("a node_exporter", node))}
    seen.notified = notified()
    seen.textfiles = [d.textfile() for d in devices]

    lines = [f"\n{len(devices)} devices pushing, {len(CUT)} cut for "
             f"{seen.cut_end - seen.cut_start:.0f} s; {seen.end - seen.cut_end:.0f} s until all had "
             f"come; {time.monotonic() - start:.0f} s in all; resident memory: "
             + ", ".join(f"{k} {v} MiB" for k, v in memory.items())]
    for i, d in enumerate(devices):
        counts = split_at_cut(seen, seen.successes.get(d.name, [(None, [], None)])[0][1])
        stored = {labels["version"] for labels, _, _ in seen.infos.get(d.name, [])}
        lines.append(f"{d.name} {d.kind:7} {'cut' if i in CUT else '   '} "
                     f"samples before/during/after the cut "
                     f"{len(counts[0]):2}/{len(counts[1]):2}/{len(counts[2]):2}  "
                     f"version {', '.join(json.dumps(v) for v in sorted(stored)) or '-'}")
    for when, (answers, _) in seen.answers.items():
        lines.append(f"{when}: " + "; ".join(answers or ["failed"]))
    # Shown whether the tests pass or not, as the run's own figures.
    capture = request.config.pluginmanager.getplugin("capturemanager")
    with capture.global_and_fixture_disabled():
        for line in lines:
            print(line)
    return seen


def fleet(devices):
    """The devices as check_answers takes them, each with the version that
    it reports now."""
    return [(d.name, d.version, "new" if d.kind == "agent" else "pushed", None) for d in devices]


def notified():
    """Each (alert, device) that the webhook was told of as firing."""
    return {(n["groupLabels"]["alertname"], a["labels"]["device"])
            for _, n in Webhook.received for a in n["alerts"] if a["status"] == "firing"}


def split_at_cut(seen, times):
    """TIMES before, during and after the cut."""
    return ([t for t in times if t < seen.cut_start],
            [t for t in times if seen.cut_start <= t < seen.cut_end],
            [t for t in times if t >= seen.cut_end])


def success_series(seen, i):
    """Device I's one series of ostrelin_bootloader_version_success: its
    sample times and values."""
    (_, times, values), = seen.successes[seen.devices[i].name]
    return times, values


def devices_where(keep):
    """A parameter of the devices (by index) that KEEP (index, kind) keeps."""
    return pytest.mark.parametrize("i", [i for i, (kind, _) in enumerate(DEVICES) if keep(i, kind)],
                                   ids=lambda i: f"device-{i + 1:04}")


def test_central_side_cannot_reach_a_device(run_fleet):
    # Its node_exporter listens, but the device's filter drops what the
    # device did not ask for.
    assert run_fleet.reached == []


@pytest.mark.parametrize("when", ["at first", "after the cut and the wave"])
def test_fleet_questions_answered(run_fleet, when):
    _, failure = run_fleet.answers[when]
    if failure:
        raise failure


def test_old_token_refused_after_rotation(run_fleet):
    assert run_fleet.old_token == 400


def test_stopped_device_alerted(run_fleet):
    stopped = run_fleet.devices[STOPPED].name
    assert ("BootloaderReportsStopped", "firing", stopped) in run_fleet.alerts


@pytest.mark.parametrize("what", ["a wrong token", "an unset token's placeholder",
                                  "a device's reading"])
def test_refused(run_fleet, what):
    assert run_fleet.posts[what] == 400


def test_claim_to_be_another_device_filed_under_own_name(run_fleet):
    assert run_fleet.forged == 204
    assert run_fleet.forged_under == [run_fleet.impostor]


def test_webhook_told_of_exactly_the_alerts_called_for(run_fleet):
    # Each (alert, device) that the devices called for, before the wave
    # too, and the stopped one's after the others; nothing else.
    devices = run_fleet.devices
    expected = {(alert, device) for alert, state, device in expected_alerts(fleet(devices))
                if state == "firing"}
    for i in WAVE:
        old = fleet(devices)
        old[i] = (old[i][0], devices[i].old_version, old[i][2], None)
        expected |= {(a, d) for a, s, d in expected_alerts(old) if s == "firing"}
    expected.add(("BootloaderReportsStopped", devices[STOPPED].name))
    got = run_fleet.notified
    assert got == expected, (sorted(got - expected), sorted(expected - got))


@devices_where(lambda i, kind: True)
def test_success_as_the_version_says(run_fleet, i):
    _, values = success_series(run_fleet, i)
    assert set(values) == {1 if run_fleet.devices[i].version else 0}


@devices_where(lambda i, kind: kind == "agent" or i not in CUT | {STOPPED})
def test_every_sample_there_once(run_fleet, i):
    # No gap beyond the interval, none doubled.  An agent that rebooted
    # has one gap of its reboot.
    times, _ = success_series(run_fleet, i)
    gaps = [b - a for a, b in zip(times, times[1:])]
    late = [g for g in gaps if not 0.5 * INTERVAL < g < 1.5 * INTERVAL]
    assert len(late) <= (i in WAVE), gaps


@devices_where(lambda i, kind: kind == "busybox" and i in CUT)
def test_pushes_lost_while_cut(run_fleet, i):
    # Pushes without an agent are lost while the link is down.
    times, _ = success_series(run_fleet, i)
    assert not [t for t in times if run_fleet.cut_start + 12 < t < run_fleet.cut_end], times


@devices_where(lambda i, kind: True)
def test_samples_before_and_after_the_cut(run_fleet, i):
    times, _ = success_series(run_fleet, i)
    assert times[0] < run_fleet.cut_start
    assert times[-1] > run_fleet.cut_end or i == STOPPED


@devices_where(lambda i, kind: kind == "agent" and i in CUT)
def test_agent_keeps_samples_of_the_cut(run_fleet, i):
    times, _ = success_series(run_fleet, i)
    during = split_at_cut(run_fleet, times)[1]
    assert len(during) >= CUT_SECONDS // INTERVAL - (i in WAVE), during


def expected_versions(device):
    return {mapped(device.version[:-1])} if device.version else set()


@devices_where(lambda i, kind: True)
def test_version_printed(run_fleet, i):
    # As the export on the device printed it last.
    printed = {s.labels.get("version")
               for f in text_string_to_metric_families(run_fleet.textfiles[i])
               for s in f.samples if s.name == "ostrelin_bootloader_info"}
    assert printed == expected_versions(run_fleet.devices[i])


@devices_where(lambda i, kind: True)
def test_version_stored(run_fleet, i):
    # As the store returns it: both versions of a device of the wave.
    d = run_fleet.devices[i]
    stored = {labels["version"] for labels, _, _ in run_fleet.infos.get(d.name, [])}
    expected = expected_versions(d)
    if i in WAVE:
        expected |= {mapped(d.old_version[:-1])}
    assert stored == expected


@devices_where(lambda i, kind: True)
def test_failure_reason(run_fleet, i):
    d = run_fleet.devices[i]
    reasons = {labels["reason"] for labels, _, values in run_fleet.failures[d.name]
               if values[-1] == 1}
    assert reasons == ({"missing"} if d.version is None else {"empty"} if d.version == b""
                       else set())


def cut_during(run_fleet, name, started, ended):
    """Whether the push of device NAME from STARTED to ENDED met its cut."""
    cut = int(name[-4:]) - 1 in CUT
    return cut and started < run_fleet.cut_end and ended > run_fleet.cut_start


def test_pushes_succeed_but_where_cut(run_fleet):
    # Every push ended, silent and with status 0, but a cut device's.
    failed = [(name, started, status, error) for started, ended, name, status, error
              in run_fleet.pushes if not cut_during(run_fleet, name, started, ended)
              and (status, error) != (0, b"")]
    assert run_fleet.pushes and failed == []


def test_push_cut_off_says_why_in_a_line(run_fleet):
    failed = [error for started, ended, name, status, error in run_fleet.pushes
              if cut_during(run_fleet, name, started, ended) and status]
    assert failed and all(error.count(b"\n") == 1 for error in failed), failed


# ostrelin-vmauth-config's refusals: each device list and tokens folder
# (name: token, None for no file) that must leave the last configuration
# as it was, with the one line that says why.
REFUSED = [
    ("no token file", ["device-0001", "device-0002"], {"device-0001": "t1"},
     "device-0002 has no token: {tokens}/device-0002 is missing"),
    ("an empty token", ["device-0001", "device-0002"], {"device-0001": "t1", "device-0002": ""},
     "{tokens}/device-0002 is empty"),
    ("a line end alone", ["device-0001"], {"device-0001": "\n"}, "{tokens}/device-0001 is empty"),
    ("the placeholder of an unset variable", ["device-0001"],
     {"device-0001": "%{OSTRELIN_TOKEN_device_0001}"},
     "{tokens}/device-0001 holds more than a token of letters, digits and ._~+/=-"),
    ("two lines", ["device-0001"], {"device-0001": "t1\nt2"},
     "{tokens}/device-0001 holds more than a token of letters, digits and ._~+/=-"),
    ("a quote", ["device-0001"], {"device-0001": 't1"'},
     "{tokens}/device-0001 holds more than a token of letters, digits and ._~+/=-"),
    ("a token two devices share", ["device-0001", "device-0002"],
     {"device-0001": "t1", "device-0002": "t1"},
     "{tokens}/device-0002 holds a token that another entry has"),
    ("a next token that is the current one", ["device-0001"],
     {"device-0001": "t1", "device-0001.next": "t1"},
     "{tokens}/device-0001.next holds a token that another entry has"),
    ("a name that leaves the label", ["device-0001&extra_label=x"], {},
     "{devices}: a device's name has only letters, digits and ._-: device-0001&extra_label=x"),
    ("a name that leaves the folder", ["../device-0001"], {},
     "{devices}: a device's name has only letters, digits and ._-: ../device-0001"),
    ("a name twice", ["device-0001", "device-0001"], {"device-0001": "t1"},
     "{devices} names device-0001 twice"),
    ("no device", ["# none yet", ""], {}, "{devices} names no device"),
]


@pytest.mark.parametrize("devices, tokens, message", [r[1:] for r in REFUSED],
                         ids=[r[0] for r in REFUSED])
def test_vmauth_config_refuses(tmp_path, devices, tokens, message):
    good = make_vmauth_config(tmp_path, STORE, {"device-0001": "old-token"})
    before = good.read_bytes()
    (tmp_path / "devices").write_text("".join(f"{n}\n" for n in devices))
    for name in os.listdir(tmp_path / "tokens"):
        os.unlink(tmp_path / "tokens" / name)
    for name, token in tokens.items():
        (tmp_path / "tokens" / name).write_text(token)
    made = subprocess.run([VMAUTH_CONFIG, str(tmp_path / "devices"), str(tmp_path / "tokens"),
                           STORE, str(good)], capture_output=True, timeout=30, check=False)
    line = message.format(tokens=tmp_path / "tokens", devices=tmp_path / "devices")
    assert (made.stdout, made.stderr, made.returncode) == (
        b"", f"ostrelin-vmauth-config: {line}\n".encode(), 1)
    assert good.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["devices", "tokens", "vmauth.yml"]


# A store's URL that the forced device label could not follow as a
# parameter of its own: each row the URL, and the end of the message.
STORES = [
    ("http://vm:8428/#", "the store's URL may have no query, fragment or quotes: http://vm:8428/#"),
    ("http://vm:8428/#x", "the store's URL may have no query, fragment or quotes: http://vm:8428/#x"),
    ("http://vm:8428/?a=b", "the store's URL may have no query, fragment or quotes: http://vm:8428/?a=b"),
    ('http://vm:8428/"', 'the store\'s URL may have no query, fragment or quotes: http://vm:8428/"'),
    ("http://vm:8428/\\", "the store's URL may have no query, fragment or quotes: http://vm:8428/\\"),
    ("vm:8428", "the store's URL must start with http:// or https://: vm:8428"),
]


@pytest.mark.parametrize("store, message", STORES, ids=["fragment", "fragment_text", "query", "quote",
                                                        "backslash", "no_scheme"])
def test_vmauth_config_refuses_store(tmp_path, store, message):
    good = make_vmauth_config(tmp_path, STORE, {"device-0001": "old-token"})
    before = good.read_bytes()
    made = subprocess.run([VMAUTH_CONFIG, str(tmp_path / "devices"), str(tmp_path / "tokens"),
                           store, str(good)], capture_output=True, timeout=30, check=False)
    assert (made.stdout, made.stderr, made.returncode) == (
        b"", f"ostrelin-vmauth-config: {message}\n".encode(), 1)
    assert good.read_bytes() == before


def test_vmauth_config(tmp_path):
    """Each token its entry, named after its file; a device with a next
    token has two; the file is its owner's alone."""
    (tmp_path / "tokens").mkdir()
    (tmp_path / "tokens" / "device-0002.next").write_text("t3\n")
    config = make_vmauth_config(tmp_path, STORE + "/", {"device-0001": "t1", "device-0002": "t2"})
    users = yaml.safe_load(config.read_text())["users"]
    assert [(u["name"], u["bearer_token"], u["url_map"][0]["url_prefix"]) for u in users] == [
        ("device-0001", "t1", f"{STORE}?extra_label=device=device-0001"),
        ("device-0002", "t2", f"{STORE}?extra_label=device=device-0002"),
        ("device-0002.next", "t3", f"{STORE}?extra_label=device=device-0002")]
    assert {tuple(u["url_map"][0]["src_paths"]) for u in users} == {
        ("/api/v1/write", "/api/v1/import/prometheus")}
    assert os.stat(config).st_mode & 0o777 == 0o600


def test_agent_buffer(tmp_path):
    """vmagent as fleet/vmagent.yml runs it, with its link down while far
    more than its bound waits: it drops the oldest of what it holds on
    disk, goes on, and sends the rest, the newest whole, once the link is
    back."""
    argv = agent_argv({"-promscrape.config": AGENT_CONFIG,
                       "-remoteWrite.url": f"{STORE}/api/v1/write",
                       "-remoteWrite.bearerTokenFile": str(tmp_path / "token"),
                       "-remoteWrite.tmpDataPath": str(tmp_path / "vmagent"),
                       "-httpListenAddr": "127.0.0.1:8429"})
    (tmp_path / "token").write_text("t")
    bound = next(a for a in argv if a.startswith("-remoteWrite.maxDiskUsagePerURL="))
    assert bound.endswith("MB")
    bound = int(bound.partition("=")[2][:-2]) * 10**6
    # Batches of samples that compress badly, each about a tenth of the
    # bound as vmagent keeps it, three times the bound in all.
    batches, series, stamps = 300, 1000, 20
    first = (int(time.time()) - 3 * 3600) * 1000
    deadline = time.monotonic() + BOUND
    with servers(tmp_path) as (log, processes):
        agent = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT)
        processes.append(agent)
        wait_for("http://127.0.0.1:8429/health", time.monotonic() + 30, "vmagent")
        values = random.Random(0)
        for b in range(batches):
            lines = [f'ostrelin_filler{{i="{i}"}} {values.getrandbits(52)} '
                     f"{first + (b * stamps + k) * 1000}"
                     for i in range(series) for k in range(stamps)]
            request = urllib.request.Request("http://127.0.0.1:8429/api/v1/import/prometheus",
                                             data="\n".join(lines).encode())
            urllib.request.urlopen(request, timeout=30).read()

        def metric(name):
            return scraped_metric("http://127.0.0.1:8429/metrics", name) or 0

        while not metric("vm_persistentqueue_bytes_dropped_total"):
            assert agent.poll() is None, "vmagent ended"
            assert time.monotonic() < deadline, "vmagent dropped nothing"
            time.sleep(0.5)
        # The link back: the store comes up where vmagent sends.
        processes.append(subprocess.Popen(
            [VICTORIA_METRICS, f"-storageDataPath={tmp_path / 'store'}",
             "-httpListenAddr=127.0.0.1:8428", DEDUP], stdout=log, stderr=subprocess.STDOUT))
        while metric("vmagent_remotewrite_pending_data_bytes"):
            assert agent.poll() is None, "vmagent ended"
            assert time.monotonic() < deadline, "vmagent did not send what it kept"
            time.sleep(0.5)

        # Each of vmagent's queues holds the block that it last failed to
        # send, outside what it counts as pending, and tries it again
        # after a back-off of up to a minute: those are the oldest.
        def batch(b):
            urllib.request.urlopen(f"{STORE}/internal/force_flush", timeout=30).read()
            start = first / 1000 + b * stamps
            return sum(len(t) for _, t, _ in samples("ostrelin_filler", start=start,
                                                     end=start + stamps - 0.5).get(None, []))
        while batch(0) < series * stamps or batch(batches - 1) < series * stamps:
            assert agent.poll() is None, "vmagent ended"
            assert time.monotonic() < deadline, "the oldest and the newest batch did not come"
            time.sleep(2)
        stored = samples("ostrelin_filler")
    kept = [0] * batches
    for _, times, _ in stored.get(None, []):
        for t in times:
            kept[(int(t * 1000) - first) // 1000 // stamps] += 1
    whole = series * stamps
    # The batches as runs of (samples kept of each, how many batches).
    runs = []
    for k in kept:
        if runs and runs[-1][0] == k:
            runs[-1][1] += 1
        else:
            runs.append([k, 1])
    # What came: the oldest, which waited in memory, and the newest, the
    # last batch whole; what was dropped is one run between them, the
    # oldest on disk.  (Batches are not blocks: a few at each edge of the
    # run came in part.)
    dropped = [b for b, k in enumerate(kept) if k == 0]
    assert dropped, f"{runs}"
    assert kept[-1] == whole and kept[0] == whole, f"{runs}"
    assert dropped == list(range(dropped[0], dropped[-1] + 1)), f"{runs}"
