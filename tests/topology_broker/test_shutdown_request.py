"""The shutdown request: it sets the private stop flag of the worker server
process's XML-RPC server, once, and does nothing anywhere else."""

import importlib
import inspect
import logging
import socketserver
from xmlrpc.server import SimpleXMLRPCServer

import pytest

FLAG = "_BaseServer__shutdown_request"
LINE = "Shutting down bringup worker server for process ..."
LOGGER = "vantu.tidyrig.topology_broker"


@pytest.fixture(scope="module")
def tb():
    return importlib.import_module("vantu.tidyrig.topology_broker")


@pytest.fixture
def server():
    srv = SimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False, allow_none=True)
    yield srv
    srv.server_close()


@pytest.fixture
def other_server():
    """A socket server with the same private flag that is no XML-RPC server."""
    srv = socketserver.TCPServer(("127.0.0.1", 0), socketserver.BaseRequestHandler)
    yield srv
    srv.server_close()


@pytest.fixture
def lines(tb, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [r.getMessage() for r in caplog.records if r.name == LOGGER]


def request(tb):
    return tb.request_bringup_worker_server_shutdown()


def test_without_a_server_nothing_happens(tb, lines):
    assert tb.bringup_server_instance == []
    assert request(tb) is None
    assert lines() == []


@pytest.fixture
def first_entry(request, other_server):
    return {"object": object(), "none": None, "other_server": other_server}[request.param]


@pytest.mark.parametrize("first_entry", ["object", "none", "other_server"], indirect=True)
def test_first_entry_that_is_no_xmlrpc_server_is_left_alone(tb, monkeypatch, lines, first_entry, server):
    # a real server behind it is not consulted: only the first entry counts
    monkeypatch.setattr(tb, "bringup_server_instance", [first_entry, server])
    assert request(tb) is None
    assert getattr(server, FLAG) is False
    if hasattr(first_entry, FLAG):
        assert getattr(first_entry, FLAG) is False
    assert lines() == []


def test_server_flag_is_set_once_with_one_debug_line(tb, monkeypatch, lines, server):
    monkeypatch.setattr(tb, "bringup_server_instance", [server])
    assert getattr(server, FLAG) is False
    assert request(tb) is None
    assert getattr(server, FLAG) is True
    assert lines() == [LINE]
    # a second request while the flag is still set: no line, flag unchanged
    assert request(tb) is None
    assert getattr(server, FLAG) is True
    assert lines() == [LINE]


def test_server_subclass_counts_as_a_server(tb, monkeypatch, lines):
    class Worker(SimpleXMLRPCServer):
        pass

    srv = Worker(("127.0.0.1", 0), logRequests=False)
    try:
        monkeypatch.setattr(tb, "bringup_server_instance", [srv])
        request(tb)
        assert getattr(srv, FLAG) is True
        assert lines() == [LINE]
    finally:
        srv.server_close()


def test_nothing_else_of_the_server_is_touched(tb, monkeypatch, server):
    monkeypatch.setattr(tb, "bringup_server_instance", [server])
    before = {k: v for k, v in vars(server).items() if k != FLAG}
    request(tb)
    assert {k: v for k, v in vars(server).items() if k != FLAG} == before
    assert server.socket.fileno() != -1


def test_takes_no_arguments(tb):
    assert str(inspect.signature(tb.request_bringup_worker_server_shutdown)) == "()"
    with pytest.raises(TypeError) as info:
        tb.request_bringup_worker_server_shutdown(1)
    assert str(info.value) == "request_bringup_worker_server_shutdown() takes 0 positional arguments but 1 was given"


def test_request_inside_a_request_ends_the_serve_loop_after_its_answer(fresh):
    # The server's own loop stands in for the worker's: a request that asks
    # for the shutdown is answered, then the loop ends.
    proc = fresh("""
        import threading, xmlrpc.client
        from xmlrpc.server import SimpleXMLRPCServer
        import vantu.tidyrig.topology_broker as tb
        server = SimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False, allow_none=True)
        tb.bringup_server_instance.append(server)
        server.register_function(lambda: tb.request_bringup_worker_server_shutdown(), "tear_down_topology")
        answers = []
        def client():
            proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % server.server_address[1], allow_none=True)
            answers.append(proxy.tear_down_topology())
        t = threading.Thread(target=client)
        t.start()
        server.serve_forever(poll_interval=0.5)
        t.join()
        print(answers, getattr(server, "_BaseServer__shutdown_request"))
    """)
    # socketserver's own loop resets the flag as it ends
    assert proc.stdout.strip() == "[None] False"
