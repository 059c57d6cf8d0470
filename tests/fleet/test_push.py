"""Devices that the central side cannot scrape push instead, as fleet/
configures them: vmagent scraping the device's own node_exporter, or
OpenWrt's busybox alone running ostrelin-info-push, into VictoriaMetrics behind
vmauth, which names each device by its token.  Each device is a network
namespace of its own behind a filter that, as NAT does, lets out only the
device's own connections and lets in only their answers.  Then the links
of a third of the devices are cut for a minute: after, the store must
hold every sample that each agent took across the cut, each once."""

import json
import os
import secrets
import socket
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

import yaml
from prometheus_client.parser import text_string_to_metric_families

from common import (DEDUP, PUSH, SOURCE, VICTORIA_METRICS, VMAGENT, VMAUTH, device_command,
                    make_node, node_exporter, resident_kib, run_export, userland, wait_for)
from exposition import mapped
from processes import stop

AGENT_CONFIG = os.path.join(SOURCE, "fleet", "vmagent.yml")
AUTH_CONFIG = os.path.join(SOURCE, "fleet", "vmauth.yml")

# Each device: how it pushes and its version property (None: no node).
DEVICES = [
    ("agent", b"2025.04-ostrelin-2\0"),
    ("agent", b"2024.10-ostrelin-9\0"),
    ("agent", b"2025.04-ostrelin-2\xff\0"),
    # A bootloader that tries to speak for another device.
    ("agent", b'x"} ostrelin_bootloader_info{device="device-0001",version="2025.04-ostrelin-2\0'),
    ("agent", b"2025.04\nsecond line\0"),
    ("agent", None),
    ("busybox", b"2025.04-ostrelin-2\0"),
    ("busybox", b"2024.01-ostrelin-7\xc3\0"),
    ("busybox", b""),
]
# The devices (by index) whose links are cut: a third of each kind.
CUT = {1, 3, 7}
CUT_SECONDS = 65
# The interval that fleet/vmagent.yml sets, which the busybox devices
# push at too.
INTERVAL = int(yaml.safe_load(open(AGENT_CONFIG))["global"]["scrape_interval"].rstrip("s"))
BOUND = 480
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


def start_agent(device, log):
    """The device's node_exporter, on every address, as a device has it,
    and its vmagent, as fleet/vmagent.yml says."""
    textfiles = device.folder / "textfiles"
    textfiles.mkdir()
    export = run_export(device.firmware, userland(str(device.folder / "bin"), "debian"),
                        ["prometheus", str(textfiles / "ostrelin-info.prom")])
    assert (export.stderr, export.returncode) == (b"", 0), device.name
    return [node_exporter(9100, textfiles, log, address="0.0.0.0", prefix=device.enter),
            subprocess.Popen(device.enter + [
                VMAGENT, f"-promscrape.config={AGENT_CONFIG}",
                f"-remoteWrite.url=http://{CENTRAL}:8427/api/v1/write",
                f"-remoteWrite.bearerTokenFile={device.token}",
                f"-remoteWrite.tmpDataPath={device.folder / 'vmagent'}",
                "-httpListenAddr=127.0.0.1:8429"], stdout=log, stderr=subprocess.STDOUT)]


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
        self.running, self.ended, self.next = [], [], 0.0

    def tick(self):
        for started, name, p in list(self.running):
            if p.poll() is not None:
                self.ended.append((started, time.time(), name, p.returncode, p.stderr.read()))
                self.running.remove((started, name, p))
        if time.monotonic() >= self.next:
            self.next = time.monotonic() + INTERVAL
            for name, command in self.commands.items():
                self.running.append((time.time(), name, subprocess.Popen(
                    command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)))

    def stop(self):
        stop([p for _, _, p in self.running])


def samples(metric):
    """Every sample of METRIC's series in the store, by device: the
    series' labels and the sample times in seconds."""
    url = f"{STORE}/api/v1/export?" + urllib.parse.urlencode({"match[]": metric})
    with urllib.request.urlopen(url, timeout=30) as response:
        series = [json.loads(line) for line in response.read().splitlines()]
    found = {}
    for s in series:
        found.setdefault(s["metric"]["device"], []).append(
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


def test_push(tmp_path, capsys):
    start = time.monotonic()
    deadline = start + BOUND
    run(["ip", "link", "add", "fleet", "type", "bridge"])
    run(["ip", "address", "add", f"{CENTRAL}/16", "dev", "fleet"])
    run(["ip", "link", "set", "fleet", "up"])
    devices = [Device(i + 1, kind, version, tmp_path) for i, (kind, version) in enumerate(DEVICES)]
    agents = [d for d in devices if d.kind == "agent"]
    template = json.dumps(yaml.safe_load(open(AUTH_CONFIG))["users"][0])
    users = [json.loads(template.replace("device-0001", d.name)
                        .replace("device_0001", d.name.replace("-", "_"))) for d in devices]
    (tmp_path / "vmauth.yml").write_text(json.dumps({"users": users}))
    tokens = {f"OSTRELIN_TOKEN_{d.name.replace('-', '_')}": d.token.read_text() for d in devices}

    processes = [d.holder for d in devices]
    pushes = None
    with open(tmp_path / "servers.log", "wb") as log:
        try:
            store = subprocess.Popen(
                [VICTORIA_METRICS, f"-storageDataPath={tmp_path / 'store'}",
                 "-httpListenAddr=127.0.0.1:8428", DEDUP], stdout=log, stderr=subprocess.STDOUT)
            processes.append(store)
            auth = subprocess.Popen(
                [VMAUTH, f"-auth.config={tmp_path / 'vmauth.yml'}",
                 f"-httpListenAddr={CENTRAL}:8427"],
                env={**tokens, "PATH": os.environ["PATH"]}, stdout=log, stderr=subprocess.STDOUT)
            processes.append(auth)
            wait_for(f"{STORE}/health", deadline, "VictoriaMetrics")
            wait_for(f"http://{CENTRAL}:8427/metrics", deadline, "vmauth")
            for d in agents:
                processes.extend(start_agent(d, log))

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
                           >= count for d in (agents if pushes is None else devices))

            # The central side cannot reach a device: its node_exporter
            # listens, as its agent's samples show, but the device's filter
            # drops what the device did not ask for.
            wait(until=lambda: pushed(1), what="every agent's first sample")
            for d in agents:
                try:
                    socket.create_connection((d.address, 9100), timeout=1).close()
                    raise AssertionError(f"the central side reached {d.name}'s node_exporter")
                except OSError:
                    pass
            pushes = Pushes([d for d in devices if d.kind == "busybox"])
            wait(until=lambda: pushed(2), what="two samples of every device")
            cut_start = time.time()
            for i in CUT:
                devices[i].cut()
            wait(seconds=CUT_SECONDS)
            for i in CUT:
                devices[i].restore()
            cut_end = time.time()
            # An agent sends what it kept in the order it took it, so two
            # samples after the cut mean that all from before have come.
            wait(until=lambda: pushed(2, after=cut_end), what="samples after the cut")
            end = time.time()
            pushes.stop()
            successes = samples("ostrelin_bootloader_version_success")
            infos = samples("ostrelin_bootloader_info")
            failures = samples("ostrelin_bootloader_version_failure")

            # Nothing else may speak for a device: a wrong token, a
            # device's own reading, and a device's claim to be another
            # one, which is filed under its own name.
            impostor, victim = devices[6], devices[0]
            assert post("/api/v1/import/prometheus", "not-a-token", b"x 1\n") == 400
            assert post("/api/v1/query?query=up", impostor.token.read_text()) == 400
            forged = f'ostrelin_forged{{device="{victim.name}"}} 1\n'.encode()
            assert post("/api/v1/import/prometheus", impostor.token.read_text(), forged) == 204
            wait(until=lambda: samples("ostrelin_forged"), what="the forged sample")
            assert list(samples("ostrelin_forged")) == [impostor.name]
            node, agent = processes[-2:]
            memory = {what: resident_kib(p.pid) // 1024 for what, p in
                      (("VictoriaMetrics", store), ("vmauth", auth), ("a vmagent", agent),
                       ("a node_exporter", node))}
        finally:
            if pushes:
                pushes.stop()
            stop(processes)

    table = []
    for i, d in enumerate(devices):
        (labels, times, values), = successes[d.name]
        assert set(values) == {1 if d.version else 0}, d.name
        gaps = [b - a for a, b in zip(times, times[1:])]
        if d.kind == "agent" or i not in CUT:
            # Every sample there, each once: no gap beyond the interval,
            # none doubled.
            assert all(0.5 * INTERVAL < g < 1.5 * INTERVAL for g in gaps), (d.name, gaps)
        else:
            # Pushes without an agent are lost while the link is down.
            assert not [t for t in times if cut_start + 12 < t < cut_end], (d.name, times)
        assert times[0] < cut_start and times[-1] > cut_end, d.name
        counts = [len([t for t in times if t < cut_start]),
                  len([t for t in times if cut_start <= t < cut_end]),
                  len([t for t in times if t >= cut_end])]
        if i in CUT and d.kind == "agent":
            assert counts[1] >= CUT_SECONDS // INTERVAL, (d.name, counts)

        # The version as the export on the device printed it, and as the
        # store returns it.
        printed = {s.labels.get("version") for f in text_string_to_metric_families(d.textfile())
                   for s in f.samples if s.name == "ostrelin_bootloader_info"}
        stored = {labels["version"] for labels, _, _ in infos.get(d.name, [])}
        expected = {mapped(d.version[:-1])} if d.version else set()
        assert stored == printed == expected, d.name
        reasons = {labels["reason"] for labels, _, values in failures[d.name] if values[-1] == 1}
        assert reasons == ({"missing"} if d.version is None else {"empty"} if d.version == b"" else set())
        table.append(f"{d.name} {d.kind:7} {'cut' if i in CUT else '   '} "
                     f"samples before/during/after the cut {counts[0]:2}/{counts[1]:2}/{counts[2]:2}  "
                     f"version {json.dumps(sorted(stored)[0]) if stored else '-'}")

    # Every push ended, with one line on standard error if it failed,
    # which only a cut device's may have.
    for started, ended, name, status, error in pushes.ended:
        cut = devices[int(name[-4:]) - 1] in [devices[i] for i in CUT]
        during = cut and started < cut_end and ended > cut_start
        if not during:
            assert (status, error) == (0, b""), (name, started, error)
        elif status:
            assert error.count(b"\n") == 1, error
    with capsys.disabled():
        print(f"\n{len(devices)} devices pushing, {len(CUT)} cut for {cut_end - cut_start:.0f} s; "
              f"{end - cut_end:.0f} s until all had come; {time.monotonic() - start:.0f} s in all; "
              "resident memory: " + ", ".join(f"{k} {v} MiB" for k, v in memory.items()))
        for line in table:
            print(line)
