"""Real peers for the publishing tests, on 127.0.0.1: a scripted HTTP
service, an SMTP mailbox, and small helpers for bounded waits."""

import asyncio
import email
import email.parser
import email.policy
import http.server
import json
import socket
import threading
import time

import pytest

# Bound for every wait on a peer.
PEER_TIMEOUT_SEC = 10


# Plug-in source for the labs' cleaner modules (which import time and
# urllib.request): the live viewer serves once it has called back, and a
# run that ends before that has nothing to check.
VIEWER_ANSWERS_SOURCE = """
def viewer_answers(port, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        try:
            with urllib.request.urlopen("http://127.0.0.1:%s/" % port, timeout=5):
                return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def parse_form(headers, body):
    """A multipart form body as {name: (file name, bytes) for a file part,
    (None, text) for a field}."""
    head = "Content-Type: %s\r\n\r\n" % headers["Content-Type"]
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head.encode() + body)
    form = {}
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        filename = part.get_filename()
        form[name] = (filename, part.get_payload(decode=True) if filename else part.get_content())
    return form


class ScriptedService:
    """An HTTP service on 127.0.0.1 that answers each POST with the next
    scripted answer (status, body, content type) and keeps what it got."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.requests = []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                service.requests.append({"path": self.path, "headers": dict(self.headers), "body": body})
                status, payload, content_type = service.answers.pop(0) if service.answers else (500, "", "text/plain")
                if not isinstance(payload, (str, bytes)):
                    payload = json.dumps(payload)
                    content_type = "application/json"
                data = payload.encode() if isinstance(payload, str) else payload
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, format, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/upload" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05})
        self.thread.start()

    def form(self, index=0):
        request = self.requests[index]
        return parse_form(request["headers"], request["body"])

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(PEER_TIMEOUT_SEC)


# A mail server's goodbye that never comes.
NO_GOODBYE = "no answer"


class Mailbox:
    """What an SMTP server got; `goodbye` is its answer to QUIT (NO_GOODBYE:
    none, ever)."""

    def __init__(self, goodbye="221 Bye"):
        self.messages = []
        self.goodbye = goodbye

    async def handle_QUIT(self, server, session, envelope):
        if self.goodbye == NO_GOODBYE:
            await asyncio.Event().wait()  # until the server stops
        return self.goodbye

    async def handle_DATA(self, server, session, envelope):
        self.messages.append(
            {
                "from": envelope.mail_from,
                "to": list(envelope.rcpt_tos),
                "data": envelope.content.decode("utf-8"),
                "message": email.message_from_bytes(envelope.content, policy=email.policy.default),
            }
        )
        return "250 Message accepted for delivery"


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


class RawPeer:
    """A TCP peer on 127.0.0.1 whose every connection is handled by
    `shape(link)`, which reads and writes raw bytes through a Link; `links`
    keeps them all. `close()` ends every connection and thread."""

    def __init__(self, shape):
        self.shape = shape
        self.stopping = threading.Event()
        self.links = []
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.server.settimeout(0.05)
        self.port = self.server.getsockname()[1]
        self.url = "http://127.0.0.1:%d/upload" % self.port
        self.threads = []
        self.acceptor = threading.Thread(target=self._accept)
        self.acceptor.start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            link = Link(conn, self.stopping)
            self.links.append(link)
            thread = threading.Thread(target=self._serve, args=(link,))
            self.threads.append(thread)
            thread.start()

    def _serve(self, link):
        try:
            self.shape(link)
        except (OSError, Stopped):
            pass
        finally:
            link.conn.close()

    def close(self):
        self.stopping.set()
        self.acceptor.join(PEER_TIMEOUT_SEC)
        for thread in self.threads:
            thread.join(PEER_TIMEOUT_SEC)
        self.server.close()
