"""The live viewer against clients as browsers behave: one that leaves a
large page before it has loaded, one that reads it to its end. The viewer
runs quiet, as the run starts it; its screen must stay empty."""

import os
import signal
import socket
import struct
import subprocess
import sys
import urllib.request

import pytest
from peers import PEER_TIMEOUT_SEC, free_port, wait_for

# larger than what the kernel buffers on a loopback link, so that the
# viewer is still writing when a client goes
PAGE_SIZE = 32 << 20


def threads_of(pid):
    return len(os.listdir("/proc/%d/task" % pid))


@pytest.fixture
def quiet_viewer(tmp_path):
    """A real viewer serving tmp_path/runinfo with `-q`: its pid, port and
    a function that stops it and gives what it wrote."""
    runinfo = tmp_path / "runinfo"
    runinfo.mkdir()
    (runinfo / "big.log").write_bytes(b"x" * PAGE_SIZE)
    port = free_port()
    output = tmp_path / "screen.txt"
    with open(output, "wb") as screen:
        viewer = subprocess.Popen(
            [sys.executable, "-m", "vantu.logs.view", str(runinfo), "--watchpane", "--host", "127.0.0.1"]
            + ["--port", str(port), "-q"],
            stdout=screen,
            stderr=screen,
        )

    def answering():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=PEER_TIMEOUT_SEC):
                return True
        except OSError:
            return False

    def stop():
        viewer.send_signal(signal.SIGTERM)
        viewer.wait(PEER_TIMEOUT_SEC)
        return output.read_bytes()

    try:
        wait_for(answering, what="the viewer to serve")
        yield viewer.pid, port, stop
    finally:
        if viewer.poll() is None:
            viewer.kill()
            viewer.wait(PEER_TIMEOUT_SEC)


def leave_mid_answer(port):
    link = socket.create_connection(("127.0.0.1", port), timeout=PEER_TIMEOUT_SEC)
    link.sendall(b"GET /big.log HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert link.recv(4096).startswith(b"HTTP/1.0 200")
    # gone as a cancelled load goes: the link reset, the answer half sent
    link.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    link.close()


def read_to_the_end(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/big.log" % port, timeout=PEER_TIMEOUT_SEC) as answer:
        assert len(answer.read()) == PAGE_SIZE


@pytest.mark.parametrize("client", [leave_mid_answer, read_to_the_end])
def test_a_client_prints_nothing_on_the_screen(quiet_viewer, client):
    pid, port, stop = quiet_viewer
    for _ in range(3):
        client(port)
    # each answer's thread has ended, its error (if any) told by then
    wait_for(lambda: threads_of(pid) == 1, what="the viewer's answers to end")
    # the viewer still serves
    read_to_the_end(port)
    assert stop() == b""
