"""Stand-in for the framework's live log viewer, ``vantu logs view``:
serves a run's log directory over HTTP until it is told to stop.

    vantu logs view DIRECTORY [--watchpane] [--host HOST] [--port PORT]
                    [--callback-url URL] [--no-browser]
                    [--callback-token TOKEN] [-q]

The directory is served read-only (listings and files) at
``http://HOST:PORT/``; port 0 or none lets the system choose.  With
``--callback-url`` the viewer posts its address once to that URL as JSON
(``{"url": ..., "directory": ...}``), with ``--callback-token`` in the
``Authorization`` header.  ``--watchpane`` (follow a running job) and
``--no-browser`` are accepted: this viewer never opens a browser.  ``-q``
silences its own output.  It ends with status 0 on SIGTERM or Control-C.

Logs and YAML files are served as UTF-8 text, so that a browser shows them;
a file that grows while it is sent is sent as long as it was when the
answer began.
"""

import argparse
import functools
import http
import http.server
import os
import signal
import sys

import requests

from vantu.tidyrig._core import mask_url_passwords

__all__ = ["main", "build_parser", "add_arguments", "serve"]

#: seconds to wait for the callback's answer
CALLBACK_TIMEOUT_SEC = 10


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
            return super().send_head()
        except ValueError:
            # a path no file can have (a NUL byte in it): an error for the
            # client, not a traceback on the terminal
            self.send_error(http.HTTPStatus.BAD_REQUEST, "Bad path")
            return None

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


def _announce(args, url, directory):
    headers = {"Authorization": args.callback_token} if args.callback_token else {}
    try:
        response = requests.post(
            args.callback_url,
            json={"url": url, "directory": directory},
            headers=headers,
            timeout=CALLBACK_TIMEOUT_SEC,
        )
        response.raise_for_status()
    except requests.RequestException as error:
        # the token is never part of what is printed
        # nor the password of the callback's URL
        shown = mask_url_passwords(args.callback_url)
        print("vantu logs view: callback to %s failed: %s" % (shown, type(error).__name__), file=sys.stderr)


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
    except ValueError:
        print("vantu logs view: not a port number: %s" % args.port, file=sys.stderr)
        return 2
    handler_class = _QuietHandler if args.quiet else _Handler
    handler = functools.partial(handler_class, directory=directory)
    signal.signal(signal.SIGTERM, _stop)
    try:
        server = http.server.ThreadingHTTPServer((args.host, port), handler)
    except OSError as error:
        print("vantu logs view: cannot serve on %s:%s: %s" % (args.host, port, error), file=sys.stderr)
        return 1
    with server:
        host, port = server.server_address[:2]
        url = "http://%s:%d/" % (args.host if args.host else host, port)
        if not args.quiet:
            print("Serving %s at %s" % (directory, url), flush=True)
        if args.callback_url:
            _announce(args, url, directory)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
