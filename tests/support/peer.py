"""A peer of the push's on the loopback, for the tests that send to it:
it answers every request alike, and keeps what it was sent."""

import socket
import ssl
import threading


class Peer(threading.Thread):
    """A peer on ADDRESS:PORT that reads each request's head and gives
    self.answer (which a test may change), over TLS where CONTEXT is given;
    with the answer None it takes the connection and never says a word."""

    def __init__(self, address, port, answer, context=None, family=socket.AF_INET):
        super().__init__(daemon=True)
        self.answer, self.received, self.ended = answer, [], threading.Event()
        self.context = context
        self.listener = socket.create_server((address, port), family=family)
        self.listener.settimeout(0.2)
        self.start()

    def run(self):
        while not self.ended.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            with conn:
                if self.answer is None:
                    self.ended.wait(60)
                    continue
                conn.settimeout(10)
                try:
                    stream = self.context.wrap_socket(conn, server_side=True) if self.context else conn
                    with stream:
                        data = b""
                        while b"\r\n\r\n" not in data:
                            data += stream.recv(65536) or b"\r\n\r\n"
                        self.received.append(data)
                        stream.sendall(self.answer)
                except (OSError, ssl.SSLError):
                    pass

    def stop(self):
        self.ended.set()
        self.join(10)
        self.listener.close()
