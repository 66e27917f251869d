"""The proxy's own cleanups (ending the worker server process after a failed
entry or exit, releasing the shared port cell's lock) keep the error that
made them run: one of the cleanup itself is reported as unraisable."""

import os
import signal
import sys
import time
import types

import pytest

from vantu.tidyrig.exceptions import ServerNotStarted


class JoinBreaks:
    """The worker's process handle, whose first wait fails; its other calls,
    and the later waits, go to the real one."""

    def __init__(self, process):
        self.process = process
        self.broken = False

    def join(self, timeout=None):
        if not self.broken:
            self.broken = True
            raise RuntimeError("join broke")
        return self.process.join(timeout)

    def __getattr__(self, name):
        return getattr(self.process, name)


@pytest.fixture
def join_breaks(tb, monkeypatch):
    """Worker processes made from now on get a handle whose first wait fails."""
    real = tb.fork_context

    class Context:
        def Process(self, *args, **kwargs):
            return JoinBreaks(real.Process(*args, **kwargs))

        def __getattr__(self, name):
            return getattr(real, name)

    monkeypatch.setattr(tb, "fork_context", Context())


def failed_entry(proxies, tb, monkeypatch, tmp_path):
    """The worker never publishes its port: the entry gives up."""
    monkeypatch.setattr(tb, "MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS", 3)
    monkeypatch.setattr(tb, "XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC", 0.05)
    proxy = proxies({"events": str(tmp_path / "events"), "init": "hang"})
    return proxy.__enter__


def interrupted_exit(proxies, tb, monkeypatch, tmp_path):
    """Control-C in the settling pause of the exit."""
    proxy = proxies({"events": str(tmp_path / "events")})
    proxy.__enter__()

    def sleep(seconds):
        raise KeyboardInterrupt

    monkeypatch.setattr(tb, "time", types.SimpleNamespace(sleep=sleep, monotonic=time.monotonic))
    return lambda: proxy.__exit__(None, None, None)


@pytest.mark.parametrize("step, leaves", [(failed_entry, ServerNotStarted), (interrupted_exit, KeyboardInterrupt)])
def test_error_of_the_step_wins_over_a_failed_end_of_the_worker(
    proxies, tb, monkeypatch, tmp_path, join_breaks, unraisable, step, leaves
):
    run = step(proxies, tb, monkeypatch, tmp_path)
    with pytest.raises(leaves) as left:
        run()
    assert [type(error) for error in unraisable] == [RuntimeError]
    assert unraisable[0].__context__ is left.value
    # SIGTERM is given back after the worker's end, failed or not
    assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL
    # the fixture ends the worker the failed wait left behind


class Cell:
    """A shared port cell whose value can be neither read nor written, and
    whose lock cannot be released."""

    def get_lock(self):
        return self

    def acquire(self):
        pass

    def release(self):
        raise RuntimeError("release broke")

    @property
    def value(self):
        raise OSError("read broke")

    @value.setter
    def value(self, value):
        raise OSError("write broke")


def read_port(proxy):
    return proxy._serverport


def write_port(proxy):
    proxy._serverport = os.getpid()


@pytest.mark.parametrize("access, text", [(read_port, "read broke"), (write_port, "write broke")])
def test_port_cell_error_wins_over_a_failed_release(proxies, unraisable, access, text):
    proxy = proxies()
    proxy.__dict__["__serverport__"] = Cell()
    with pytest.raises(OSError, match=text):
        access(proxy)
    assert [type(error) for error in unraisable] == [RuntimeError]


def test_bind_error_ends_the_worker_though_its_server_cannot_close(proxies, tb, monkeypatch, tmp_path, capfd):
    """The worker server process can neither bind its server nor close it:
    the bind's error ends the process, the close's is reported beside it."""
    monkeypatch.setattr(tb, "MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS", 3)
    monkeypatch.setattr(tb, "XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC", 0.05)

    class Server(tb.SimpleXMLRPCServer):
        def server_bind(self):
            raise OSError("bind broke")

        def server_close(self):
            super().server_close()
            raise RuntimeError("close broke")

    monkeypatch.setattr(tb, "SimpleXMLRPCServer", Server)
    # the worker reports as the interpreter does by default, on its stderr
    monkeypatch.setattr(sys, "unraisablehook", sys.__unraisablehook__)
    proxy = proxies({"events": str(tmp_path / "events")})
    with pytest.raises(ServerNotStarted):
        proxy._start_server()
    proxy._svr_process.join(10)
    assert proxy._svr_process.exitcode == 1
    err = capfd.readouterr().err
    assert "Exception ignored in: 'a cleanup while an error was passing'" in err
    errors = [line for line in err.splitlines() if line.startswith(("OSError", "RuntimeError"))]
    assert errors[-1] == "OSError: bind broke"
