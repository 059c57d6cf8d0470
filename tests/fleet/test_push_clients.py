"""ostrelin-info-push over https with each client that it can use, curl
and openssl, and with none that verifies: against vmauth with a good
certificate and with a self-signed one for another name, and against peers
that redirect, never answer or answer 500.  The token must reach the good
vmauth alone, never show on a command line or in an environment, and
nothing that the push starts may outlive it."""

import json
import os
import signal
import socket
import ssl
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

from support.fleet import (PUSH, VICTORIA_METRICS, VMAUTH, device_command, make_node,
                           make_vmauth_config, userland, vmauth_command)
from support.peer import Peer
from support.processes import stop
from support.simulated import CURRENT

TOKEN = "d3v1c3-t0k3n-" + os.urandom(8).hex()
STORE = "http://127.0.0.1:8428"
PORTS = {"good": 8443, "other_name": 8444, "redirect": 8445, "silent": 8446, "error": 8447,
         "redirected_to": 8448, "interim": 8449, "literal": 8450}
PATH = "/api/v1/import/prometheus"


def url(peer, scheme="https"):
    return f"{scheme}://127.0.0.1:{PORTS.get(peer, 8443)}{PATH}"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """A CA, a certificate it signed for 127.0.0.1, and a self-signed one
    for another name."""
    d = tmp_path_factory.mktemp("certs")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-subj", "/CN=fleet CA", "-days", "2", "-keyout", str(d / "ca.key"), "-out", str(d / "ca.pem"))
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-subj", "/CN=central", "-keyout", str(d / "good.key"), "-out", str(d / "good.csr"))
    (d / "san").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", str(d / "good.csr"), "-CA", str(d / "ca.pem"), "-CAkey",
            str(d / "ca.key"), "-CAcreateserial", "-days", "2", "-extfile", str(d / "san"),
            "-out", str(d / "good.pem"))
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-subj", "/CN=other.example", "-addext", "subjectAltName=DNS:other.example",
            "-days", "2", "-keyout", str(d / "other.key"), "-out", str(d / "other.pem"))
    return d


def tls_peer(port, answer, certs):
    """A peer over TLS with the good certificate (support.peer)."""
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(certs / "good.pem", certs / "good.key")
    return Peer("127.0.0.1", port, answer, context)


def wait_port(port, deadline):
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            assert time.monotonic() < deadline, f"nothing listens on {port}"
            time.sleep(0.1)


@pytest.fixture(scope="module")
def central(tmp_path_factory, certs):
    """VictoriaMetrics behind two vmauths that take the device's token, one
    with the good certificate and one with the self-signed one, and the
    peers."""
    d = tmp_path_factory.mktemp("central")
    config = make_vmauth_config(d, STORE, {"device-0001": TOKEN, "device-0002": "another-" + TOKEN})
    env = {"PATH": os.environ["PATH"]}
    log = open(d / "servers.log", "wb")
    processes = [subprocess.Popen([VICTORIA_METRICS, f"-storageDataPath={d / 'store'}",
                                   "-httpListenAddr=127.0.0.1:8428"], stdout=log, stderr=log)]
    for peer, cert in (("good", "good"), ("other_name", "other")):
        processes.append(subprocess.Popen(
            vmauth_command(config, f"127.0.0.1:{PORTS[peer]}", certs / cert),
            env=env, stdout=log, stderr=log))
    peers = {
        "redirect": tls_peer(PORTS["redirect"], (
            f"HTTP/1.1 307 Temporary Redirect\r\nLocation: {url('redirected_to')}\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n").encode(), certs),
        "redirected_to": tls_peer(PORTS["redirected_to"], b"HTTP/1.1 204 No Content\r\n\r\n", certs),
        "silent": tls_peer(PORTS["silent"], None, certs),
        "error": tls_peer(PORTS["error"], b"HTTP/1.1 500 Internal Server Error\r\n"
                      b"Content-Length: 0\r\nConnection: close\r\n\r\n", certs),
        "interim": tls_peer(PORTS["interim"], b"HTTP/1.1 100 Continue\r\n\r\n"
                        b"HTTP/1.1 204 No Content\r\n\r\n", certs),
        "literal": tls_peer(PORTS["literal"], b"HTTP/1.1 204 No Content\r\n\r\n", certs),
    }
    try:
        deadline = time.monotonic() + 60
        for port in (8428, PORTS["good"], PORTS["other_name"]):
            wait_port(port, deadline)
        yield peers, [p.pid for p in processes if p.args[0] == VMAUTH]
    finally:
        for p in peers.values():
            p.stop()
        stop(processes)
        log.close()


def client_path(tmp_path, client):
    """A PATH with OpenWrt's default applets and CLIENT beside them: curl,
    openssl, busybox's wget (which verifies nothing), or nothing."""
    path = userland(str(tmp_path / "bin"), "openwrt")
    program = {"curl": "/usr/bin/curl", "openssl": "/usr/bin/openssl", "wget": "/bin/busybox"}
    if client in program:
        os.symlink(program[client], os.path.join(path, client))
    return path


def leaks(token, vmauths):
    """The processes that show TOKEN on their command line, or in their
    environment (but for vmauth, whose it is)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        for part in ("cmdline", "environ"):
            if part == "environ" and int(pid) in vmauths:
                continue
            try:
                with open(f"/proc/{pid}/{part}", "rb") as f:
                    if token.encode() in f.read():
                        found.append((pid, part))
            except OSError:
                pass
    return found


def clients_left():
    """curl and openssl processes still running."""
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(argv[0]) in (b"curl", b"openssl"):
            left.append(argv)
    return left


def push(tmp_path, central, certs, client, target, options=("--ca-file",)):
    """The push on a device with CLIENT alone, to TARGET, watched while it
    runs for the token on a command line or in an environment."""
    _, vmauths = central
    token_file = tmp_path / "push-token"
    token_file.write_text(TOKEN + "\n")
    token_file.chmod(0o600)
    args = [a for o in options for a in ((o, str(certs / "ca.pem")) if o == "--ca-file" else (o,))]
    firmware = make_node(str(tmp_path / "firmware"), CURRENT + b"\0")
    argv = device_command(firmware, ["/usr/bin/env", "-i", f"PATH={client_path(tmp_path, client)}",
                                     PUSH, *args, target, str(token_file), str(tmp_path / "out.prom")])
    started = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seen = []
    while p.poll() is None and time.monotonic() < started + 60:
        seen += leaks(TOKEN, vmauths)
        time.sleep(0.05)
    out, err = p.communicate(timeout=30)
    return out, err.decode(), p.returncode, time.monotonic() - started, seen


# Each row: the client on the device's PATH, the peer the push is sent to,
# and how the push must end: its exit status and the end of its one line
# on standard error (empty: nothing).
ROWS = [(client, *row) for client in ("curl", "openssl") for row in [
    ("good", 0, ""),
    ("other_name", 1, None),
    ("redirect", 1, f"{url('redirect')} answered 307, a redirect, which is not followed\n"),
    ("silent", 1, f"no answer from {url('silent')} within 30 s\n"),
    ("error", 1, f"{url('error')} answered 500\n"),
    ("interim", 0, ""),
]] + [
    ("wget", "good", 1, f"{url('good')}: https needs curl or openssl on PATH, to verify the "
     "server's certificate; found neither\n"),
    ("none", "good", 1, f"{url('good')}: https needs curl or openssl on PATH, to verify the "
     "server's certificate; found neither\n"),
]


@pytest.mark.parametrize("client,peer,status,message", ROWS, ids=[f"{r[0]}-{r[1]}" for r in ROWS])
def test_https(certs, central, tmp_path, client, peer, status, message):
    peers, _ = central
    for p in peers.values():
        p.received.clear()
    out, err, code, seconds, seen = push(tmp_path, central, certs, client, url(peer))
    assert (out, code) == (b"", status), err
    if message is None:
        # The client's own reason: the certificate is not trusted.
        assert err.startswith(f"ostrelin-info-push: cannot send to {url(peer)}: ") and \
            err.count("\n") == 1, err
    else:
        assert err == ("ostrelin-info-push: " + message if message else ""), err
    # Within the bound, with nothing left running, the token nowhere to see.
    assert seconds < 35, seconds
    assert clients_left() == []
    assert seen == []
    # What the push sent went to the URL alone: no other peer heard from
    # it, the redirect's target least of all.
    assert {name: p.received for name, p in peers.items() if name != peer and p.received} == {}


@pytest.mark.parametrize("client", ["curl", "openssl"])
@pytest.mark.parametrize("suffix", ["{,/x,/y}", "[b]", "[1-3]"], ids=["braces", "brackets", "range"])
def test_literal_url(certs, central, tmp_path, client, suffix):
    """What curl would read as a pattern of several URLs is one URL, taken
    as it is, by either client: one request, to the literal path."""
    peers, _ = central
    for p in peers.values():
        p.received.clear()
    out, err, code, _, _ = push(tmp_path, central, certs, client, url("literal") + suffix)
    assert (out, err, code) == (b"", "", 0)
    assert [r.split(b"\r\n")[0] for r in peers["literal"].received] == [
        f"POST {PATH}{suffix} HTTP/1.1".encode()]
    assert {name: p.received for name, p in peers.items() if name != "literal" and p.received} == {}


@pytest.mark.parametrize("client", ["curl", "openssl"])
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGKILL],
                         ids=["TERM", "INT", "HUP", "KILL"])
def test_ended_midway(certs, central, tmp_path, client, sig):
    """A push that is ended while its client waits on a peer that never
    answers takes the client with it, however it is ended."""
    token_file = tmp_path / "push-token"
    token_file.write_text(TOKEN + "\n")
    token_file.chmod(0o600)
    firmware = make_node(str(tmp_path / "firmware"), CURRENT + b"\0")
    argv = device_command(firmware, ["/usr/bin/env", "-i", f"PATH={client_path(tmp_path, client)}",
                                     PUSH, "--ca-file", str(certs / "ca.pem"), url("silent"),
                                     str(token_file), str(tmp_path / "out.prom")])
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while not clients_left():
        assert time.monotonic() < deadline and p.poll() is None, "the client never started"
        time.sleep(0.05)
    p.send_signal(sig)
    p.communicate(timeout=10)
    assert p.returncode == -sig
    deadline = time.monotonic() + 2
    while clients_left() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert clients_left() == []


def test_stored(certs, central, tmp_path):
    """What the good vmauth took is in the store, under the device's name
    that vmauth gave it."""
    _, err, code, _, _ = push(tmp_path, central, certs, "curl", url("good"))
    assert (err, code) == ("", 0)
    deadline = time.monotonic() + 60
    query = f"{STORE}/api/v1/export?" + urllib.parse.urlencode(
        {"match[]": "ostrelin_bootloader_info"})
    while True:
        with urllib.request.urlopen(query, timeout=10) as r:
            series = [json.loads(line)["metric"] for line in r.read().splitlines()]
        if series:
            break
        assert time.monotonic() < deadline, "nothing reached the store"
        time.sleep(0.5)
    assert series == [{"__name__": "ostrelin_bootloader_info", "device": "device-0001",
                       "version": CURRENT.decode()}]


# Each row: the push's options and URL, and the end of its message: plain
# http goes only to this host unless asked.
HTTP = [
    ((), "http://10.9.0.1:8427/api/v1/import/prometheus",
     "http://10.9.0.1:8427/api/v1/import/prometheus: plain http would show the token to the "
     "network; use https, or --allow-http to send it to 10.9.0.1 all the same\n"),
    ((), "ftp://127.0.0.1/x", "ftp://127.0.0.1/x: not an http:// or https:// URL with a host\n"),
    ((), "https://user:secret@127.0.0.1:8443/x",
     "https://user:secret@127.0.0.1:8443/x: not an http:// or https:// URL with a host\n"),
    ((), "https://127.0.0.1:8443/x HTTP/1.1\r\nX-Injected: 1",
     "https://127.0.0.1:8443/x HTTP/1.1\r\nX-Injected: 1: not an http:// or https:// URL with a host\n"),
]


@pytest.mark.parametrize("options,target,message", HTTP,
                         ids=["http_elsewhere", "ftp", "userinfo", "control_characters"])
def test_refused(certs, central, tmp_path, options, target, message):
    out, err, code, _, _ = push(tmp_path, central, certs, "curl", target, options)
    assert (out, err, code) == (b"", "ostrelin-info-push: " + message, 1)
