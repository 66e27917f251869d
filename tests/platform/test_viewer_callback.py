"""The live viewer's callback against a real peer on 127.0.0.1 that answers
badly: a body without end or far too large, one that trickles, a redirect.
The viewer serves whatever the callback does, reads a bounded part of the
answer and says in one line why the callback failed."""

import gzip
import subprocess
import sys
import urllib.request

import pytest
from peers import RawPeer, free_port, wait_for

WAIT_SEC = 30

# The viewer run under a ceiling on its address space, so that one that
# reads an answer whole fails here instead of filling the machine (a
# ceiling above what it has mapped, which under a sanitizer is much); its
# callback may take the given seconds.
VIEWER = """
import re, resource, sys
from vantu.logs import view
with open("/proc/self/status") as status:
    mapped = int(re.search(r"VmSize:\\s*(\\d+) kB", status.read()).group(1)) * 1024
resource.setrlimit(resource.RLIMIT_AS, (mapped + {headroom}, mapped + {headroom}))
view.CALLBACK_TIMEOUT_SEC = {timeout}
sys.exit(view.main(sys.argv[1:]))
"""
HEADROOM = 1 << 30
CALLBACK_TIMEOUT_SEC = 1.5

CHUNK = b"x" * 65536


def endless_chunked(link):
    link.read_request()
    link.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
    while True:
        link.send(b"%x\r\n%s\r\n" % (len(CHUNK), CHUNK))


def huge_length(link):
    link.read_request()
    link.send(b"HTTP/1.1 200 OK\r\nContent-Length: 8000000000\r\n\r\n")
    while True:
        link.send(CHUNK)


# 4 MiB of gzip that unpacks to 4 GiB: members of 4 MiB of zeros each, one
# after another, as gzip allows
MEMBER = gzip.compress(bytes(4 << 20))
BOMB = MEMBER * ((4 << 20) // len(MEMBER))


def gzip_bomb(link):
    link.read_request()
    link.send(b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(BOMB))
    link.send(BOMB)


def trickled_body(link):
    link.read_request()
    link.send(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
    while True:
        link.pause(0.1)
        link.send(b"x")


def trickled_headers(link):
    link.read_request()
    link.send(b"HTTP/1.1 200 OK\r\nX-Slow: ")
    while True:
        link.pause(0.1)
        link.send(b"x")


def sign_in_redirect(link):
    # a sign-in page in front of an expired session
    if link.read_request() == "POST":
        link.send(b"HTTP/1.1 302 Found\r\nLocation: /login\r\nContent-Length: 0\r\n\r\n")
    else:
        link.send(b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nsign in")


class Viewer:
    """The viewer on a free port of 127.0.0.1 with the given callback URL,
    its error output kept; ended and reaped by `end`."""

    def __init__(self, tmp_path, callback_url):
        (tmp_path / "Tidyrig.log").write_text("clean started\n")
        self.port, self.errors = free_port(), tmp_path / "stderr.txt"
        code = VIEWER.format(headroom=HEADROOM, timeout=CALLBACK_TIMEOUT_SEC)
        args = [str(tmp_path), "--host", "127.0.0.1", "--port", str(self.port), "--callback-url", callback_url, "-q"]
        with open(self.errors, "w") as err:
            self.process = subprocess.Popen([sys.executable, "-c", code, *args], stderr=err)

    def serves(self):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/Tidyrig.log" % self.port, timeout=2) as answer:
                return answer.read() == b"clean started\n"
        except OSError:
            return False

    def told(self):
        return self.errors.read_text()

    def end(self):
        self.process.terminate()
        return self.process.wait(WAIT_SEC)


TOO_LARGE = "answer larger than 1048576 bytes"


@pytest.mark.parametrize(
    "shape, why",
    [
        (endless_chunked, TOO_LARGE),
        (huge_length, TOO_LARGE),
        (gzip_bomb, TOO_LARGE),
        (trickled_body, "no whole answer within the time allowed"),
        # still waiting for the answer's head: the viewer serves meanwhile
        (trickled_headers, None),
        (sign_in_redirect, "HTTPError"),
    ],
)
def test_viewer_serves_and_fails_the_callback_in_one_line(tmp_path, shape, why):
    peer = RawPeer(shape)
    viewer = Viewer(tmp_path, peer.url)
    try:
        wait_for(viewer.serves, timeout=WAIT_SEC, what="the viewer to serve")
        if why is not None:
            wait_for(lambda: "failed" in viewer.told(), timeout=WAIT_SEC, what="the callback's failure")
            assert viewer.serves()
    finally:
        status = viewer.end()
        peer.close()
    assert status == 0
    told = [] if why is None else ["vantu logs view: callback to %s failed: %s" % (peer.url, why)]
    assert viewer.told().splitlines() == told


def test_control_characters_in_the_callback_url_start_no_line_and_reach_no_terminal(tmp_path):
    url = "http://127.0.0.1:%d/cb\r\n2024-01-05 13:07:09 INFO forged\x1b[2J\x07" % free_port()
    viewer = Viewer(tmp_path, url)
    try:
        wait_for(lambda: "failed" in viewer.told(), timeout=WAIT_SEC, what="the callback's failure")
    finally:
        viewer.end()
    [line] = viewer.told().splitlines()
    assert line.startswith("vantu logs view: callback to http://127.0.0.1:")
    assert "/cb\\r\\n2024-01-05 13:07:09 INFO forged\\x1b[2J\\x07 failed: " in line
