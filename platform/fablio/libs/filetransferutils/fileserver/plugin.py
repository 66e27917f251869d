"""Stand-in for the file-transfer servers plug-in: starts the testbed's
dynamic file servers for the length of a run.

A server entry of the testbed (``testbed.servers``) that says
``dynamic: true`` and ``protocol: http`` gets an HTTP file server on
127.0.0.1 (``port`` from the entry, else one the kernel chooses) serving
``path`` (default: the run-info directory) read-only; a file (or folder)
not every account could read on disk is not found.  The server runs in
a forked child process; the chosen address and port are written back into
the entry, so that clean settings can refer to them.  Each started server is
stopped by its ``__exit__()``, which terminates and reaps the child.
"""

import functools
import http
import http.server
import logging
import multiprocessing
import os

from vantu.utils.served_files import readable_by_every_account

__all__ = ["start_servers", "FileServer"]

logger = logging.getLogger(__name__)

LOCALHOST = "127.0.0.1"


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        logger.debug("file server: " + format, *args)

    def send_head(self):
        # the askers are devices, whose account is nobody's: only what every
        # account could read on disk is handed out
        if not readable_by_every_account(self.directory, self.translate_path(self.path)):
            self.send_error(http.HTTPStatus.NOT_FOUND, "File not found")
            return None
        return super().send_head()


def _serve(server):
    try:
        server.serve_forever()
    finally:
        server.server_close()


class FileServer(object):
    """One running file server: ``name``, ``address``, ``port``, ``path``."""

    def __init__(self, name, path, port=0):
        self.name = name
        self.path = path
        handler = functools.partial(_QuietHandler, directory=path)
        # bound here, so the port is known before the child serves
        server = http.server.HTTPServer((LOCALHOST, int(port)), handler)
        self.address, self.port = server.server_address[:2]
        self._process = multiprocessing.get_context("fork").Process(target=_serve, args=(server,), daemon=True)
        self._process.start()
        server.server_close()  # the child holds the socket now
        logger.info("File server %s serving %s on http://%s:%d/", name, path, self.address, self.port)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._process is not None:
            self._process.terminate()
            self._process.join()
            self._process = None
            logger.info("File server %s stopped", self.name)
        return False


def start_servers(testbed, runinfo_dir):
    """Start the testbed's dynamic file servers; returns the started ones."""
    started = []
    try:
        for name, entry in (getattr(testbed, "servers", None) or {}).items():
            if not isinstance(entry, dict) or not entry.get("dynamic"):
                continue
            if str(entry.get("protocol", "http")).lower() != "http":
                logger.warning("File server %s: protocol %s is not served here", name, entry.get("protocol"))
                continue
            path = entry.get("path") or runinfo_dir or os.getcwd()
            server = FileServer(name, path, entry.get("port") or 0)
            entry["address"], entry["port"] = server.address, server.port
            started.append(server)
    except BaseException:
        for server in started:
            server.__exit__()
        raise
    return started
