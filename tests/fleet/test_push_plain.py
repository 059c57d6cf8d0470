"""ostrelin-info-push over plain http, which it speaks itself: "this host"
is judged by the addresses that the name resolves to, with a hosts file
and a name server of the test's own (in a mount namespace for each push);
the name lookup is within the push's bound; and the answer's status line
is read as HTTP/1.x gives it, past interim answers."""

import os
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from support.fleet import PUSH, device_command, make_node, userland
from support.peer import Peer
from support.simulated import CURRENT

TOKEN = "pl41n-t0k3n-" + os.urandom(8).hex()
PORT = 8480
PATH = "/api/v1/import/prometheus"
NO_CONTENT = b"HTTP/1.1 204 No Content\r\n\r\n"


class NameServer(threading.Thread):
    """A name server on 127.0.0.1:53 that gives ADDRESS for every name it
    is asked for (none for AAAA), or with ADDRESS None never answers."""

    def __init__(self):
        super().__init__(daemon=True)
        self.address, self.asked, self.ended = None, [], threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.sock.settimeout(0.2)
        self.start()

    def run(self):
        while not self.ended.is_set():
            try:
                query, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            labels, end = [], 12
            while query[end] != 0:
                labels.append(query[end + 1:end + 1 + query[end]])
                end += query[end] + 1
            qtype = struct.unpack("!H", query[end + 1:end + 3])[0]
            self.asked.append((b".".join(labels).decode(), qtype))
            if self.address is None:
                continue
            answers = b""
            if qtype == 1:
                answers = (struct.pack("!HHHIH", 0xc00c, 1, 1, 60, 4) +
                           socket.inet_aton(self.address))
            head = query[:2] + struct.pack("!HHHHH", 0x8180, 1, 1 if answers else 0, 0, 0)
            self.sock.sendto(head + query[12:end + 5] + answers, peer)

    def stop(self):
        self.ended.set()
        self.join(10)
        self.sock.close()


@pytest.fixture(scope="module")
def servers():
    """A peer on 127.0.0.1 and one on ::1, and the name server; the test's
    namespace has no other network (tests/fleet/check)."""
    peers = {"v4": Peer("127.0.0.1", PORT, NO_CONTENT),
             "v6": Peer("::1", PORT, NO_CONTENT, family=socket.AF_INET6)}
    names = NameServer()
    try:
        yield peers, names
    finally:
        for p in peers.values():
            p.stop()
        names.stop()


def push(tmp_path, url, hosts, options=(), token=None):
    """The push to URL with HOSTS as /etc/hosts and the test's name server
    (searching lan) as the only one, in a mount namespace of its own."""
    etc = tmp_path / "etc"
    etc.mkdir(exist_ok=True)
    (etc / "hosts").write_text(hosts)
    (etc / "resolv.conf").write_text("nameserver 127.0.0.1\nsearch lan\noptions timeout:20 attempts:2\n")
    (etc / "nsswitch.conf").write_text("hosts: files dns\n")
    token_file = tmp_path / "push-token"
    token_file.write_text(TOKEN + "\n")
    token_file.chmod(0o600)
    if token is not None:
        token(token_file)
    firmware = make_node(str(tmp_path / "firmware"), CURRENT + b"\0")
    binds = " && ".join(f"mount --bind {etc / n} /etc/{n}" for n in ("hosts", "resolv.conf", "nsswitch.conf"))
    argv = device_command(firmware, [
        "unshare", "--mount", "--propagation", "private", "sh", "-c", f'{binds} && exec "$@"', "sh",
        "/usr/bin/env", "-i", f"PATH={userland(str(tmp_path / 'bin'), 'openwrt')}",
        PUSH, *options, url, str(token_file), str(tmp_path / "out.prom")])
    started = time.monotonic()
    run = subprocess.run(argv, capture_output=True, timeout=90, check=False)
    return run.stdout, run.stderr.decode(), run.returncode, time.monotonic() - started


def refused(url, host):
    return (f"ostrelin-info-push: {url}: plain http would show the token to the network; use "
            f"https, or --allow-http to send it to {host} all the same\n")


LOCALHOST = "127.0.0.1 localhost\n::1 localhost\n"
# Each row: a name; the URL's host; /etc/hosts; the address that the name
# server gives (None: none); the push's options; and where the push goes:
# a peer ("v4", "v6" or "any", which must have its token), "refused" as
# another host, or the push's message.
HOSTS = [
    ("loopback_address", "127.0.0.1", "", None, (), "v4"),
    ("localhost", "localhost", LOCALHOST, None, (), "any"),
    ("v6_loopback", "[::1]", "", None, (), "v6"),
    ("name_of_this_host", "central", "127.0.0.1 central\n", None, (), "v4"),
    # An address of this host's where nothing listens: the refusal is read
    # once the connection is done.
    ("nothing_listens", "127.0.0.7", "", None, (), "cannot connect to {url}: Connection refused\n"),
    # A name that looks like this host's is judged by where it leads.
    ("address_like_name", "127.attacker.example", "10.77.0.1 127.attacker.example\n", None, (),
     "refused"),
    # Without a hosts line, the search list takes localhost elsewhere.
    ("localhost_searched", "localhost", "", "10.77.0.2", (), "refused"),
    ("one_address_elsewhere", "both", "127.0.0.1 both\n10.77.0.3 both\n", None, (), "refused"),
    ("mapped_v4", "[::ffff:10.0.0.1]", "", None, (), "refused"),
    ("mapped_loopback", "[::ffff:127.0.0.1]", "", None, (), "refused"),
    ("another_host", "10.77.0.4", "", None, (), "refused"),
]


@pytest.mark.parametrize("name,host,hosts,answer,options,goes", HOSTS, ids=[r[0] for r in HOSTS])
def test_this_host(servers, tmp_path, name, host, hosts, answer, options, goes):
    peers, names = servers
    names.address = answer
    for p in peers.values():
        p.received.clear()
    url = f"http://{host}:{PORT}{PATH}"
    out, err, code, _ = push(tmp_path, url, hosts, options)
    if goes not in peers and goes != "any":
        message = refused(url, host.strip("[]")) if goes == "refused" else \
            "ostrelin-info-push: " + goes.format(url=url)
        assert (out, err, code) == (b"", message, 1)
        assert [p.received for p in peers.values()] == [[], []]
        return
    assert (out, err, code) == (b"", "", 0)
    received = [r for p in peers.values() for r in p.received] if goes == "any" else peers[goes].received
    assert len(received) == 1
    assert f"Authorization: Bearer {TOKEN}\r\n".encode() in received[0]


def test_lookup_within_the_bound(servers, tmp_path):
    """Name servers that never answer: the push ends within its bound,
    lookup included, and says so."""
    _, names = servers
    names.address = None
    names.asked.clear()
    out, err, code, seconds = push(tmp_path, f"http://central:{PORT}{PATH}", "", ("--allow-http",))
    assert (out, err, code) == (b"", "ostrelin-info-push: cannot find central within 30 s\n", 1)
    assert names.asked, "the push asked no name server"
    assert seconds < 32, seconds


# Each row: a name, the peer's answer, and the push's message (empty: it
# succeeded).
ANSWERS = [
    ("no_content", NO_CONTENT, ""),
    ("ok_with_reason", b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", ""),
    ("empty_reason", b"HTTP/1.1 204 \r\n\r\n", ""),
    ("interim_first", b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", ""),
    ("two_interim", b"HTTP/1.1 100 Continue\r\nX: 1\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                    b"HTTP/1.1 500 Oops\r\n\r\n", "{url} answered 500\n"),
    ("only_interim", b"HTTP/1.1 100 Continue\r\n\r\n", "{url} gave no HTTP answer\n"),
    ("no_blank_after_code", b"HTTP/1.1 200OK\r\n\r\n", "{url} gave no HTTP answer\n"),
    ("no_blank_at_all", b"HTTP/1.1 200\r\n\r\n", "{url} gave no HTTP answer\n"),
    ("version_1_9", b"HTTP/1.9 200 OK\r\n\r\n", "{url} gave no HTTP answer\n"),
    ("version_2", b"HTTP/2 200 OK\r\n\r\n", "{url} gave no HTTP answer\n"),
    ("nul", b"HTTP/1.1 200 O\0K\r\n\r\n", "{url} gave no HTTP answer\n"),
    ("four_digits", b"HTTP/1.1 2000 OK\r\n\r\n", "{url} gave no HTTP answer\n"),
    ("redirect", b"HTTP/1.1 302 Found\r\nLocation: http://10.77.0.5/\r\n\r\n",
     "{url} answered 302, a redirect, which is not followed\n"),
    ("nothing", b"", "{url} gave no HTTP answer\n"),
]


@pytest.mark.parametrize("name,answer,message", ANSWERS, ids=[r[0] for r in ANSWERS])
def test_answer(servers, tmp_path, name, answer, message):
    peers, _ = servers
    peers["v4"].answer = answer
    try:
        url = f"http://127.0.0.1:{PORT}{PATH}"
        out, err, code, _ = push(tmp_path, url, "")
    finally:
        peers["v4"].answer = NO_CONTENT
    want = "ostrelin-info-push: " + message.format(url=url) if message else ""
    assert (out, err, code) == (b"", want, 1 if message else 0)


# A listener on this host that another user runs (any user may listen on
# a loopback port above 1023) hears nothing, unless --allow-http says to
# send all the same; root's, as the peers above, is sent to.  Each row: a
# name, the listener's address, the user it runs as, the push's options,
# and whether it hears the push.
LISTENERS = [
    ("another_users", "127.0.0.1", 65534, (), False),
    ("another_users_allowed", "127.0.0.1", 65534, ("--allow-http",), True),
    ("v6_another_users", "::1", 65534, (), False),
    ("roots", "127.0.0.1", 0, (), True),
]
# The listener, a program of its user's: it answers one connection and
# prints what it was sent.
LISTENER = """
import socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
with socket.create_server((sys.argv[1], 18480), family=family) as s:
    print("ready", flush=True)
    s.settimeout(60)
    c, _ = s.accept()
    c.settimeout(10)
    data = b""
    while b"\\r\\n\\r\\n" not in data:
        data += c.recv(65536) or b"\\r\\n\\r\\n"
    c.sendall(b"HTTP/1.1 204 No Content\\r\\n\\r\\n")
    print(repr(data), flush=True)
"""


@pytest.mark.parametrize("name,address,user,options,hears", LISTENERS, ids=[r[0] for r in LISTENERS])
def test_listener_owner(servers, tmp_path, name, address, user, options, hears):
    listener = subprocess.Popen(
        ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", sys.executable, "-c",
         LISTENER, address], stdout=subprocess.PIPE, text=True)
    try:
        assert listener.stdout.readline() == "ready\n"
        url = f"http://{'[::1]' if ':' in address else address}:18480{PATH}"
        out, err, code, _ = push(tmp_path, url, "", options)
    finally:
        # One that heard nothing is still waiting, and is ended.
        listener.terminate()
        heard = listener.communicate(timeout=30)[0]
    if hears:
        assert (out, err, code) == (b"", "", 0)
        assert f"Authorization: Bearer {TOKEN}" in heard
        return
    assert (out, err, code) == (
        b"", f"ostrelin-info-push: {url}: plain http would show the token to another user, "
             "whose program listens there; use https, or --allow-http to send it all the same\n", 1)
    assert TOKEN not in heard


# The token's file as another user could make it: each row a name, what is
# done to it, and why the push refuses it.
TOKENS = [
    ("hard_link", lambda path: os.link(path, path.parent / "second-name"),
     "refusing a file with more than one link"),
    ("another_users", lambda path: path.chmod(0o644) or os.chown(path, 65534, 65534),
     "refusing a file that another user owns"),
]


@pytest.mark.parametrize("name,make,why", TOKENS, ids=[r[0] for r in TOKENS])
def test_token_refused(servers, tmp_path, name, make, why):
    peers, _ = servers
    peers["v4"].received.clear()
    out, err, code, _ = push(tmp_path, f"http://127.0.0.1:{PORT}{PATH}", "", token=make)
    assert (out, err, code) == (b"", f"ostrelin-info-push: cannot read {tmp_path / 'push-token'}: {why}\n", 1)
    assert peers["v4"].received == []
