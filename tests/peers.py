"""Real peers on 127.0.0.1 that every test folder may use: a raw TCP peer
whose connections are scripted byte by byte, a free port, a port that
refuses connections, and a bounded wait on a condition."""

import contextlib
import socket
import threading
import time

import pytest

# Bound for every wait on a peer.
PEER_TIMEOUT_SEC = 10


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def refused_port():
    """A port on 127.0.0.1 that refuses connections while the block runs:
    it is held bound (never listening), so that no other run on the machine
    can start to listen there meanwhile, as it could on a port merely found
    free and let go."""
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        yield holder.getsockname()[1]


def wait_for(predicate, timeout=PEER_TIMEOUT_SEC, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail("timed out waiting for " + what)
        time.sleep(0.02)


class Stopped(Exception):
    """The peer is being closed: its connections end."""


class Link:
    """One connection of a RawPeer: raw reads and writes that end when the
    peer closes, and counts of what was sent."""

    def __init__(self, conn, stopping):
        self.conn = conn
        self.stopping = stopping
        self.sent = 0  # bytes
        self.trickled = 0  # pieces sent one at a time, with a pause after each
        self.pending = b""
        # little kept in the kernel: what was sent is about what was read
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
        conn.settimeout(0.05)

    def send(self, data):
        view = memoryview(data)
        while view:
            if self.stopping.is_set():
                raise Stopped
            try:
                n = self.conn.send(view)
            except socket.timeout:
                continue
            self.sent += n
            view = view[n:]

    def pause(self, seconds):
        if self.stopping.wait(seconds):
            raise Stopped

    def trickle(self, pieces, every=0.1, limit=100):
        """Sends each piece (bytes of a text, or texts) on its own, pausing
        `every` seconds after each, at most `limit` pieces."""
        for piece in list(pieces)[:limit]:
            self.send(piece if isinstance(piece, bytes) else bytes([piece]))
            self.trickled += 1
            self.pause(every)

    def _read_more(self):
        while True:
            if self.stopping.is_set():
                raise Stopped
            try:
                data = self.conn.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise Stopped  # the other side has gone
            self.pending += data
            return

    def read_until(self, marker):
        while marker not in self.pending:
            self._read_more()
        head, _, self.pending = self.pending.partition(marker)
        return head + marker

    def read_request(self):
        """An HTTP request, read whole; gives its method."""
        head = self.read_until(b"\r\n\r\n").decode("latin-1")
        length = 0
        for line in head.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        while len(self.pending) < length:
            self._read_more()
        self.pending = self.pending[length:]
        return head.split(" ", 1)[0]


class Listener:
    """A TCP server on 127.0.0.1 that serves each connection in a thread of
    its own (`serve(conn)`, given by a subclass, which sets what it uses
    before this starts); `close()` ends every connection and thread."""

    def __init__(self):
        self.stopping = threading.Event()
        self.server = socket.create_server(("127.0.0.1", 0))
        self.server.settimeout(0.05)
        self.port = self.server.getsockname()[1]
        self.threads = []
        self.acceptor = threading.Thread(target=self._accept)
        self.acceptor.start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            thread = threading.Thread(target=self.serve, args=(conn,))
            self.threads.append(thread)
            thread.start()

    def serve(self, conn):
        raise NotImplementedError

    def close(self):
        self.stopping.set()
        self.acceptor.join(PEER_TIMEOUT_SEC)
        for thread in self.threads:
            thread.join(PEER_TIMEOUT_SEC)
        self.server.close()


class RawPeer(Listener):
    """A TCP peer on 127.0.0.1 whose every connection is handled by
    `shape(link)`, which reads and writes raw bytes through a Link; `links`
    keeps them all. `close()` ends every connection and thread."""

    def __init__(self, shape):
        self.shape = shape
        self.links = []
        super().__init__()
        self.url = "http://127.0.0.1:%d/upload" % self.port

    def serve(self, conn):
        link = Link(conn, self.stopping)
        self.links.append(link)
        try:
            self.shape(link)
        except (OSError, Stopped):
            pass
        finally:
            link.conn.close()
