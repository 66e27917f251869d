"""Stand-in for the framework's live log viewer, ``vantu logs view``:
serves a run's log directory over HTTP until it is told to stop.

    vantu logs view DIRECTORY [--watchpane] [--host HOST] [--port PORT]
                    [--callback-url URL] [--no-browser]
                    [--callback-token TOKEN] [-q]

The directory is served read-only (listings and files) at
``http://HOST:PORT/``, on the first of HOST's addresses (IPv4 or IPv6) that
takes the port; port 0 or none lets the system choose.  With
``--callback-url`` the viewer posts its address (the numeric one it serves
on) once to that URL as JSON (``{"url": ..., "directory": ...}``), with
``--callback-token`` in the ``Authorization`` header; it serves meanwhile,
whatever the callback does, reads at most ``ANSWER_LIMIT`` bytes of the
answer (its body within ``CALLBACK_TIMEOUT_SEC``) and follows no redirect.
``--watchpane`` (follow a running job) and ``--no-browser`` are accepted:
this viewer never opens a browser.  ``-q`` silences its own output.  It ends with status 0 on SIGTERM or Control-C.

The run's own account is served whatever the viewer can read; another
account (told by the local peer's socket), or a peer on another machine,
only files every account could read on disk (others are not found).

Logs and YAML files are served as UTF-8 text, so that a browser shows them;
a file that grows while it is sent is sent as long as it was when the
answer began.
"""

import argparse
import functools
import http
import http.server
import logging
import os
import signal
import socket
import socketserver
import sys
import threading
import time

import requests

from vantu.tidyrig._core import MAX_ANSWER_BYTES, is_success_status, mask_url_passwords, one_line, read_bounded_body
from vantu.utils.served_files import peer_uid, readable_by_every_account

__all__ = [
    "main",
    "build_parser",
    "add_arguments",
    "serve",
    "read_answer",
    "AnswerTooLarge",
    "AnswerTooSlow",
]

logger = logging.getLogger(__name__)

#: seconds the callback may take, its answer read whole
CALLBACK_TIMEOUT_SEC = 10

#: the most of a peer's answer that is read (the core's limit): a peer that
#: sends more (an endless body, a huge length) fails the call instead of
#: filling memory
ANSWER_LIMIT = MAX_ANSWER_BYTES


#: what the viewer does, in one line (its help's description)
DESCRIPTION = "Serve a run's log directory over HTTP."


def add_arguments(parser):
    """Registers the viewer's arguments on ``parser`` (the viewer's own, or
    the ``view`` sub-command's of ``vantu logs``)."""
    parser.add_argument("directory", help="the run's log directory")
    parser.add_argument("--watchpane", action="store_true", help="follow a running job")
    parser.add_argument("--host", default="localhost", help="address to serve on (default: localhost)")
    parser.add_argument("--port", default="0", help="port to serve on (default: chosen by the system)")
    parser.add_argument("--callback-url", dest="callback_url", help="URL told the viewer's address")
    parser.add_argument("--callback-token", dest="callback_token", help="token for the callback URL")
    parser.add_argument("--no-browser", dest="no_browser", action="store_true", help="do not open a browser")
    parser.add_argument("-q", "--quiet", action="store_true", help="print nothing")


def build_parser():
    parser = argparse.ArgumentParser(prog="vantu logs view", description=DESCRIPTION)
    add_arguments(parser)
    return parser


_TEXT = "text/plain; charset=utf-8"


class _Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = dict(
        http.server.SimpleHTTPRequestHandler.extensions_map,
        **{".log": _TEXT, ".txt": _TEXT, ".yaml": _TEXT, ".yml": _TEXT, ".json": "application/json; charset=utf-8"},
    )

    def send_head(self):
        try:
            if not self._asker_may_read(self.translate_path(self.path)):
                # told as a file that is not there: its name is no one's business
                self.send_error(http.HTTPStatus.NOT_FOUND, "File not found")
                return None
            return super().send_head()
        except ValueError:
            # a path no file can have (a NUL byte in it): an error for the
            # client, not a traceback on the terminal
            self.send_error(http.HTTPStatus.BAD_REQUEST, "Bad path")
            return None

    def _asker_may_read(self, path):
        """The run's own account (or root) is handed whatever the viewer
        can read; any other, or a peer of another machine, only what every
        account could read on disk."""
        uid = peer_uid(self.client_address, self.connection.getsockname())
        if uid is not None and uid in (os.geteuid(), 0):
            return True
        return readable_by_every_account(self.directory, path)

    def send_header(self, keyword, value):
        if keyword.lower() == "content-length":
            self._length = int(value)
        super().send_header(keyword, value)

    def copyfile(self, source, outputfile):
        # the announced length, not what the file holds by now
        left, self._length = getattr(self, "_length", None), None
        if left is None:
            return super().copyfile(source, outputfile)
        while left > 0:
            chunk = source.read(min(left, 64 * 1024))
            if not chunk:
                break
            outputfile.write(chunk)
            left -= len(chunk)


class _QuietHandler(_Handler):
    def log_message(self, format, *args):
        pass


def _stop(signum, frame):
    raise SystemExit(0)


class AnswerTooLarge(requests.RequestException):
    """A peer's answer longer than the reader takes."""


class AnswerTooSlow(requests.Timeout):
    """A peer's answer not whole by the deadline."""


def read_answer(response, limit=ANSWER_LIMIT, deadline=None):
    """The body of a ``requests`` answer asked for with ``stream=True``, as
    bytes as they came (not decoded), read up to ``limit`` bytes and, when
    given, until the ``time.monotonic()`` deadline; beyond either it raises
    (AnswerTooLarge, AnswerTooSlow). Each read waits at most the request's
    own time-out."""
    try:
        body, complete = read_bounded_body(response, limit, deadline)
    except TimeoutError as error:
        raise AnswerTooSlow(str(error)) from None
    if not complete:
        raise AnswerTooLarge("answer larger than %d bytes" % limit)
    return body


def _announce(args, url, directory):
    """Tells the callback URL the viewer's address; a failure is told in one
    line."""
    deadline = time.monotonic() + CALLBACK_TIMEOUT_SEC
    # the body is only read to its end, not used: asked for as it is, no
    # compressed answer can grow when read
    headers = {"Accept-Encoding": "identity"}
    if args.callback_token:
        headers["Authorization"] = args.callback_token
    try:
        with requests.post(
            args.callback_url,
            json={"url": url, "directory": directory},
            headers=headers,
            timeout=CALLBACK_TIMEOUT_SEC,
            stream=True,
            # a redirect's body would be read whole, and a sign-in page's
            # 200 is no notice taken
            allow_redirects=False,
        ) as response:
            if not is_success_status(response.status_code):
                raise requests.HTTPError(response=response)
            read_answer(response, ANSWER_LIMIT, deadline)
    except (AnswerTooLarge, AnswerTooSlow) as error:
        why = str(error)
    except requests.RequestException as error:
        # the token is never part of what is printed
        why = type(error).__name__
    else:
        return
    # nor the password of the callback's URL; the core's rule keeps it one
    # line, control characters escaped
    shown = one_line(mask_url_passwords(args.callback_url))
    print("vantu logs view: callback to %s failed: %s" % (shown, why), file=sys.stderr)


class _Server(http.server.ThreadingHTTPServer):
    def __init__(self, family, address, handler):
        self.address_family = family
        super().__init__(address, handler)

    def handle_error(self, request, client_address):
        # a browser that leaves a page before it has loaded is no error:
        # the run's screen stays quiet
        if isinstance(sys.exc_info()[1], ConnectionError):
            logger.debug("vantu logs view: client %s went away mid-answer", client_address[0])
            return
        super().handle_error(request, client_address)

    def server_bind(self):
        # named by its numeric address: http.server would look up the
        # machine's full name first, which offline waits the resolver out
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def _listen(host, port, handler):
    """The server on the first of the host's addresses that takes the port
    (a name such as localhost may stand for an IPv6 and an IPv4 address,
    the first held by another program)."""
    addresses = socket.getaddrinfo(host or None, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    for index, (family, _, _, _, address) in enumerate(addresses):
        try:
            return _Server(family, address, handler)
        except OSError:
            if index == len(addresses) - 1:
                raise


def _url(address):
    host, port = address[:2]
    return "http://%s:%d/" % ("[%s]" % host if ":" in host else host, port)


def main(argv=None):
    """Run the viewer with the arguments after ``logs view``; returns the
    exit status."""
    return serve(build_parser().parse_args(argv))


def serve(args):
    """Run the viewer with its parsed arguments; returns the exit status."""
    directory = os.path.abspath(args.directory)
    if not os.path.isdir(directory):
        print("vantu logs view: no such directory: %s" % directory, file=sys.stderr)
        return 2
    try:
        port = int(args.port or 0)
        if not 0 <= port <= 65535:
            raise ValueError(port)
    except ValueError:
        print("vantu logs view: not a port number: %s" % args.port, file=sys.stderr)
        return 2
    handler_class = _QuietHandler if args.quiet else _Handler
    handler = functools.partial(handler_class, directory=directory)
    signal.signal(signal.SIGTERM, _stop)
    try:
        server = _listen(args.host, port, handler)
    except OSError as error:
        print("vantu logs view: cannot serve on %s:%s: %s" % (args.host, port, error), file=sys.stderr)
        return 1
    with server:
        url = _url(server.server_address)
        if not args.quiet:
            print("Serving %s at %s" % (directory, url), flush=True)
        if args.callback_url:
            # beside the serving: a callback that never answers holds no
            # request up, and is not waited for at the end
            threading.Thread(target=_announce, args=(args, url, directory), daemon=True).start()
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
