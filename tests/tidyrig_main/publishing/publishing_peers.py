"""Real peers for the publishing tests, on 127.0.0.1: a scripted HTTP
service and an SMTP mailbox (the raw peer and the bounded waits are in
the tests' shared `peers`)."""

import asyncio
import email
import email.parser
import email.policy
import http.server
import json
import threading

from peers import PEER_TIMEOUT_SEC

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
    scripted answer (status, body, content type, and optionally a mapping of
    more header fields) and keeps what it got."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.requests = []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                service.requests.append({"path": self.path, "headers": dict(self.headers), "body": body})
                status, payload, content_type, *fields = (
                    service.answers.pop(0) if service.answers else (500, "", "text/plain")
                )
                if not isinstance(payload, (str, bytes)):
                    payload = json.dumps(payload)
                    content_type = "application/json"
                data = payload.encode() if isinstance(payload, str) else payload
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                for name, value in (fields[0] if fields else {}).items():
                    self.send_header(name, value)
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
