"""The bring-up proxy with a real forked worker server process and the real
XML-RPC link on 127.0.0.1."""

import http.client
import multiprocessing
import os
import signal
import time
import types
import warnings
import xmlrpc.client

import pytest
from bringup_plugins import NotAnOrchestrator, ScriptedOrchestrator
from half_made_answers import close_of_a_half_made_answer
from peers import refused_port

from vantu.tidyrig.exceptions import (
    BringupWorkerException,
    FailedToCreateBringupWorker,
    NoOrchestratorSpecified,
    ServerNotStarted,
)


def events_of(path):
    return path.read_text().splitlines() if path.exists() else []


def logical_file(tmp_path):
    path = tmp_path / "logical.yaml"
    path.write_text(
        "testbed: {name: mine}\n"
        "devices:\n  uut: {logical: true, type: router}\n"
        "topology:\n  uut:\n    interfaces:\n      Gi1: {link: L1, type: ethernet}\n"
    )
    return str(path)


@pytest.fixture
def section(tmp_path):
    return {"events": str(tmp_path / "events"), "logical_testbed": logical_file(tmp_path)}


def rpc(port, body, secret=None, path="/RPC2"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    headers = {"Content-Type": "text/xml"}
    if secret is not None:
        headers["X-Bringup-Link-Secret"] = secret
    conn.request("POST", path, body, headers)
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, data


def call_body(name, *params):
    return xmlrpc.client.dumps(params, name, allow_none=True)


# --- construction -----------------------------------------------------------


def test_section_class_is_taken_out_and_a_named_class_wins(tb, lines):
    from vantu.tidyrig.bases import BringUpBase

    config = {"bringup": {"scripted": {"class": NotAnOrchestrator, "x": 1}, "other": {"class": NotAnOrchestrator}}}
    proxy = tb.BringUp(orchestrator="bringup_plugins.ScriptedOrchestrator", clean_config=config)
    assert proxy.bring_up_class is ScriptedOrchestrator
    assert config["bringup"]["scripted"] == {"x": 1}
    assert BringUpBase.bringup_clean_config is config["bringup"]["scripted"]
    assert "other" in config["bringup"] and "class" in config["bringup"]["other"]
    assert any(line.startswith("Ignoring the bringup class") for line in lines("DEBUG"))
    assert ScriptedOrchestrator._dispatch is tb._dispatch and ScriptedOrchestrator.test_connection is tb.test_connection
    assert proxy._serverport == 0 and proxy._svr_process is None and proxy.bringup_worker is None


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"clean_config": {"devices": {}}}, NoOrchestratorSpecified, None),
        ({"orchestrator": "bringup_plugins.Missing"}, Exception, "Could not import bringup class."),
        ({"orchestrator": "bringup_plugins.NotAnOrchestrator"}, Exception, "does not inherit from BringUpWorkerBase"),
    ],
)
def test_construction_errors(tb, kwargs, error, text):
    with pytest.raises(error) as info:
        tb.BringUp(**kwargs)
    if text:
        assert text in str(info.value)


def test_command_line_options_override_and_none_level(tb, monkeypatch):
    argv = ["tool", "-bringup_log_level", "WARNING", "-orchestrator", "bringup_plugins.ScriptedOrchestrator"]
    monkeypatch.setattr("sys.argv", argv)
    proxy = tb.BringUp(orchestrator="bringup_plugins.NotAnOrchestrator", bringup_log_level="debug", debug=True)
    assert proxy.bring_up_class is ScriptedOrchestrator
    assert proxy.bringup_log_level == "warning" and proxy.debug is True
    monkeypatch.setattr("sys.argv", ["tool"])
    proxy = tb.BringUp(orchestrator="bringup_plugins.ScriptedOrchestrator", bringup_log_level="None")
    assert proxy.bringup_log_level is None


# --- not entered ------------------------------------------------------------


def test_members_of_a_proxy_not_entered_do_nothing(proxies, lines):
    proxy = proxies()
    assert [proxy.topology_config, proxy.output_clean_config, proxy.cli_usage_details, proxy.help] == [None] * 4
    assert proxy.launch_topology() is None and proxy.tear_down_topology() is None
    proxy.interactive = False
    assert lines("ERROR") == ["Cannot set interactive attribute of bringup worker."]
    assert not any(line.startswith("Retrieving") for line in lines())


def test_exit_without_a_worker_process_is_not_alive(proxies):
    proxy = proxies()
    assert proxy.__exit__(None, None, None) is False


# --- the link -----------------------------------------------------------------


def test_a_whole_run_through_the_link(proxies, section, tmp_path, lines):
    section["output"] = {"devices": {"uut": {"from": "orchestrator"}}}
    proxy = proxies(section, bringup_log_level="debug")
    assert proxy.__enter__() is proxy
    assert events_of(tmp_path / "events")[1:] == ["launch", "launched"]
    assert proxy.logical_devices == ["uut"]
    assert proxy.topology_config["devices"]["vr-1"]["type"] == "router"
    assert proxy.output_clean_config == {"devices": {"uut": {"from": "orchestrator"}}}
    # the received mapping is the proxy's own copy
    proxy.topology_config.clear()
    assert proxy.topology_config
    assert proxy.help is False and proxy.interactive is False
    pid = proxy._serverpid
    assert proxy.__exit__(None, None, None) is False
    assert events_of(tmp_path / "events")[-1] == "teardown"
    assert proxy._svr_process.exitcode is not None and not proxy._isserverstarted
    assert "Terminate server invoked on pid %s" % pid in lines("DEBUG")
    # after the exit the link is not usable: none, no request
    assert proxy.topology_config is None
    # the link's secret is in no log line
    assert not any(proxy._link_secret in line for line in lines())


def test_link_refuses_requests_without_the_secret(proxies, section):
    proxy = proxies(section)
    proxy.__enter__()
    port, secret = proxy._serverport, proxy._link_secret
    for given in (None, "", secret[:-1] + ("0" if secret[-1] != "0" else "1")):
        status, _ = rpc(port, call_body("tear_down_topology"), given)
        assert status == 403
    # the orchestrator was not touched: the topology is still up
    assert proxy.topology_config["devices"]
    status, body = rpc(port, call_body("test_connection"), secret)
    assert status == 200 and xmlrpc.client.loads(body)[0] == (True,)
    assert rpc(port, call_body("test_connection"), secret, path="/other")[0] == 404
    proxy.__exit__(None, None, None)


@pytest.mark.parametrize(
    "name, params",
    [
        ("_launch_topology", ()),
        ("output_clean_config.clear", ()),
        ("no_such_member", ()),
        ("autogenerated_clean_config", ()),
    ],
)
def test_dispatcher_refuses_private_dotted_missing_and_none_members(proxies, section, name, params):
    proxy = proxies(section)
    proxy.__enter__()
    status, body = rpc(proxy._serverport, call_body(name, *params), proxy._link_secret)
    with pytest.raises(xmlrpc.client.Fault) as info:
        xmlrpc.client.loads(body)
    assert 'method "%s" is not supported' % name in info.value.faultString
    # the loop goes on serving
    assert proxy.logical_devices == ["uut"]
    proxy.__exit__(None, None, None)


class _Members:
    def python_member(self, key):
        raise KeyError(key)

    # raises from C, called from C: no Python frame on the way
    builtin_member = {}.pop


# In debug mode a failed request opens the debugger on its traceback, and the
# request's own error still reaches the caller.
@pytest.mark.parametrize("name, debugged", [("python_member", True), ("builtin_member", False)])
def test_failed_request_in_debug_mode(tb, monkeypatch, name, debugged):
    seen = []
    monkeypatch.setattr(tb, "debug", True)
    monkeypatch.setattr(tb, "pdb", type("Debugger", (), {"post_mortem": staticmethod(seen.append)}))
    with pytest.raises(KeyError, match="missing"):
        tb._dispatch(_Members(), name, ["missing"])
    assert [type(t).__name__ for t in seen] == (["traceback"] if debugged else [])


def test_members_read_with_parameters_ignore_them_and_nil_results_travel(proxies, section):
    proxy = proxies(section)
    proxy.__enter__()
    _, body = rpc(proxy._serverport, call_body("topology_name", 1, "x"), proxy._link_secret)
    assert xmlrpc.client.loads(body)[0] == (proxy.topology_name,)
    _, body = rpc(proxy._serverport, call_body("set_interactive", False), proxy._link_secret)
    assert xmlrpc.client.loads(body, use_builtin_types=True)[0] == (None,)
    proxy.__exit__(None, None, None)


def test_failed_read_raises_the_user_error_and_memo_stores_nothing(proxies, section, monkeypatch):
    proxy = proxies(section)
    proxy.__enter__()
    proxy.bringup_worker.output_clean_config  # noqa: B018  (a plain read works)
    real = proxy.bringup_worker

    class Broken:
        def __getattr__(self, name):
            def call(*args):
                raise ConnectionRefusedError(111, "refused")

            return call

    proxy.bringup_worker = Broken()
    other = proxies(section, orchestrator="bringup_plugins.ScriptedOrchestrator")
    other.help  # noqa: B018  (takes the memo of `help` away from `proxy`)
    with pytest.raises(BringupWorkerException) as info:
        proxy.help  # noqa: B018
    assert isinstance(info.value.__cause__, ConnectionRefusedError)
    proxy.bringup_worker = real
    assert proxy.help is False
    proxy.__exit__(None, None, None)


def test_memo_of_interactive_survives_an_assignment(proxies, section):
    proxy = proxies(section)
    proxy.__enter__()
    assert proxy.interactive is False
    proxy.interactive = True
    assert proxy.interactive is False
    _, body = rpc(proxy._serverport, call_body("interactive"), proxy._link_secret)
    assert xmlrpc.client.loads(body)[0] == (True,)
    proxy.interactive = False
    proxy.__exit__(None, None, None)


def test_usage_and_help_lists_join_own_entries_first(proxies, section):
    proxy = proxies(section)
    proxy.__enter__()
    proxy.manager_cli_usage_details.append("own")
    usage = proxy.cli_usage_details
    assert usage[0] == "own" and len(usage) > 1 and usage is not proxy.cli_usage_details
    assert proxy.manager_cli_usage_details == ["own"]
    proxy.__exit__(None, None, None)


# --- failures -----------------------------------------------------------------


# With a task id the start runs inside the task log's context, which must see
# the failure and put its file name back.
@pytest.mark.parametrize("extra", [{}, {"taskid": 5}])
def test_constructor_failure_in_the_worker(proxies, section, tmp_path, extra):
    from vantu.log import managed_handlers

    before = managed_handlers.tasklog._next_fork_name
    section["init"] = "raise"
    proxy = proxies(section, **extra)
    with pytest.raises(FailedToCreateBringupWorker):
        proxy.__enter__()
    assert managed_handlers.tasklog._next_fork_name == before
    # the worker is ended and reaped by the failed entry
    assert proxy._svr_process.exitcode is not None
    assert proxy.__exit__(None, None, None) is False


def test_debug_mode_port_wait_ends_when_the_worker_died(proxies, section):
    section["init"] = "exit"
    proxy = proxies(section, debug=True)
    with pytest.raises(ServerNotStarted):
        proxy._start_server()
    assert proxy._svr_process.exitcode == 3
    proxy._svr_process.join()


def test_failed_launch_raises_and_exit_finds_the_worker_gone(proxies, section, tmp_path):
    section["launch"] = "raise"
    proxy = proxies(section)
    with pytest.raises(BringupWorkerException, match="launch broke"):
        proxy.__enter__()
    assert proxy._svr_process.exitcode is not None
    assert proxy.__exit__(None, None, None) is False
    assert events_of(tmp_path / "events")[1:] == ["launch", "teardown"]


@pytest.mark.parametrize("step, error", [("init", FailedToCreateBringupWorker), ("launch", BringupWorkerException)])
def test_failed_entry_gives_sigterm_back(proxies, section, step, error):
    # SIGTERM is handled as Control-C is only while a worker runs
    section[step] = "raise"
    proxy = proxies(section)
    with pytest.raises(error):
        proxy.__enter__()
    assert proxy._svr_process.exitcode is not None
    assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL


@pytest.mark.parametrize("taken_by_the_run", [False, True], ids=["taken by the proxy", "taken by the run"])
def test_the_proxy_and_the_run_share_one_sigterm_policy(proxies, section, taken_by_the_run):
    # the tool's run takes SIGTERM for its whole length: the proxy inside it
    # must neither give it back nor forget a SIGTERM heard, which fails the run
    from vantu.tidyrig import signal_guard as sg

    if taken_by_the_run:
        assert sg.take_sigterm()
    try:
        proxy = proxies(section)
        proxy.__enter__()
        assert signal.getsignal(signal.SIGTERM) is sg._interrupt_on_sigterm
        with pytest.raises(KeyboardInterrupt):
            signal.raise_signal(signal.SIGTERM)
        assert proxy.__exit__(None, None, None) is False
        assert proxy._svr_process.exitcode is not None
        if taken_by_the_run:
            assert signal.getsignal(signal.SIGTERM) is sg._interrupt_on_sigterm
            assert sg.sigterm_heard() is True
        else:
            assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL
            assert sg.sigterm_heard() is False
    finally:
        sg.give_back_sigterm()


def test_failed_teardown_fails_the_exit_at_error_level(proxies, section, tmp_path, lines):
    section["teardown"] = "raise"
    proxy = proxies(section)
    proxy.__enter__()
    with pytest.raises(BringupWorkerException, match="teardown broke"):
        proxy.__exit__(None, None, None)
    assert any("could not tear down the topology" in line for line in lines("ERROR"))
    assert proxy._svr_process.exitcode is not None


def test_teardown_refused_after_the_worker_stopped_serving_is_a_debug_line(proxies, section, lines, tb, monkeypatch):
    monkeypatch.setattr(tb, "WORKER_END_GRACE_SEC", 10)
    proxy = proxies(section, bringup_log_level="debug")
    proxy.__enter__()
    # the reads of the exit answered before the worker went (from their memo)
    assert (proxy.help, proxy.interactive, proxy.logical_devices) == (False, False, ["uut"])
    # the worker ends its serving (as after a signal); it then leaves on its
    # own, so a process that takes a moment to end stands in for it at the exit
    rpc(proxy._serverport, call_body("tear_down_topology"), proxy._link_secret)
    proxy._svr_process.join(10)
    assert proxy._svr_process.exitcode is not None
    proxy._svr_process = multiprocessing.get_context("fork").Process(target=time.sleep, args=(0.2,))
    proxy._svr_process.start()

    class Refusing:
        def __getattr__(self, name):
            def call(*args):
                raise ConnectionRefusedError(111, "Connection refused")

            return call

    proxy.bringup_worker = Refusing()
    assert proxy.__exit__(None, None, None) is False
    assert "Reconnect attempt has been refused as expected." in lines("DEBUG")
    assert lines("ERROR") == []
    assert proxy._svr_process.exitcode == 0


def test_worker_that_ignores_sigterm_is_killed_after_the_grace(proxies, tmp_path, tb, monkeypatch):
    monkeypatch.setattr(tb, "WORKER_END_GRACE_SEC", 0.5)
    # no logical devices: no launch, so nothing replaces the plug-in's disposition
    proxy = proxies({"init": "deaf", "events": str(tmp_path / "events")})
    proxy.__enter__()
    assert proxy.__exit__(None, None, None) is False
    assert proxy._svr_process.exitcode == -9


@pytest.mark.parametrize(
    "argv, swallowed",
    [
        (["tool", "-h"], True),
        (["tool", "--help"], True),
        (["tool", "-help"], True),
        (["tool", "-testbed_file", "/lab/dc-hub/tb.yaml"], False),
    ],
)
def test_end_of_file_during_entry_is_swallowed_only_for_help_words(proxies, tb, monkeypatch, argv, swallowed):
    proxy = proxies(interactive=True)

    def eof():
        raise EOFError("no input")

    monkeypatch.setattr(proxy, "_start_server", eof)
    monkeypatch.setattr("sys.argv", argv)
    if swallowed:
        assert proxy.__enter__() is proxy
        assert proxy.__exit__(None, None, None) is False
    else:
        with pytest.raises(EOFError):
            proxy.__enter__()
    # entered and left, or not entered: SIGTERM is the tool's again
    assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL


def test_the_links_answers_may_be_dropped_half_made(proxies, section):
    proxy = proxies(section)
    proxy.__enter__()
    try:
        # the link works, with its secret header, and its answers close half made
        assert proxy.bringup_worker.system.listMethods()
        answer = proxy.bringup_worker._ServerProxy__transport.make_connection("127.0.0.1:9").response_class
        assert close_of_a_half_made_answer(answer) is None
    finally:
        proxy.__exit__(None, None, None)


def test_second_start_warns_and_does_not_fork(proxies, section):
    proxy = proxies(section)
    proxy.__enter__()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert proxy._start_server() == (proxy._serverpid, proxy._serverport, "127.0.0.1")
    assert str(caught[0].message) == "Server has already been started with pid %s." % proxy._serverpid
    proxy.__exit__(None, None, None)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_signal_to_an_idle_worker_tears_its_topology_down_once(proxies, section, tmp_path, signum):
    proxy = proxies(section)
    proxy.__enter__()
    os.kill(proxy._serverpid, signum)
    proxy._svr_process.join(15)
    assert proxy._svr_process.exitcode == 0
    assert events_of(tmp_path / "events").count("teardown") == 1
    assert proxy.__exit__(None, None, None) is False


def test_connect_gives_up_with_warnings_after_the_last_attempt(proxies, tb, monkeypatch, lines):
    monkeypatch.setattr(tb, "MAX_XMLRPC_CONNECT_RETRY", 7)
    monkeypatch.setattr(tb, "XMLRPC_CONNECT_RETRY_INTERVAL_SEC", 0.01)
    proxy = proxies()
    with refused_port() as port, pytest.warns(UserWarning) as caught, pytest.raises(tb.NoConnectionError) as info:
        proxy._serverport, proxy._serverpid, proxy._link_secret = port, 4242, "x"
        proxy._connect()
    texts = [str(w.message) for w in caught]
    assert len(texts) == 2 and texts[0].startswith("Attempt 6 out of 7 <vantu.tidyrig.topology_broker.BringUp")
    assert texts[0].endswith("could not connect on port %d.Trying to reconnect in 0.01 sec..." % port)
    assert (info.value.port, info.value.pid) == (port, 4242)
    assert lines("ERROR")[-1].endswith("could not connect to Server (host: 127.0.0.1, port: %d)" % port)


def test_port_poll_gives_up_and_the_failed_entry_ends_the_worker(proxies, section, tb, monkeypatch, lines):
    monkeypatch.setattr(tb, "MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS", 7)
    monkeypatch.setattr(tb, "XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC", 0.05)
    section["init"] = "hang"
    proxy = proxies(section)
    with pytest.warns(UserWarning) as caught, pytest.raises(ServerNotStarted):
        proxy.__enter__()
    assert [str(w.message) for w in caught] == [
        "Attempt 6 out of 7 to launch bringup worker server",
        "Attempt 7 out of 7 to launch bringup worker server",
    ]
    assert "Bringup worker server could not start after 7 attempts." in lines("ERROR")
    assert proxy._svr_process.exitcode is not None


def test_help_pieces_of_a_parser(proxies):
    import argparse

    proxy = proxies()
    parser = argparse.ArgumentParser(prog="tool", add_help=False)
    parser.add_argument("-flag", action="store_true", help="a flag")
    proxy._update_help(parser)
    # "usage: tool " is 12 characters
    assert proxy.manager_cli_usage_details == ["\n", " " * 12, "[-flag]"]
    assert proxy.manager_cli_help_details == [parser.format_help()] and "usage" not in parser.format_help()
    bare = argparse.ArgumentParser(prog="tool", add_help=False)
    proxy._update_help(bare)
    assert len(proxy.manager_cli_usage_details) == 3 and len(proxy.manager_cli_help_details) == 1


def test_a_guarded_signal_during_a_request_reaches_the_serve_loop(tb, capsys):
    # Python's server would report the error and serve on, losing the
    # signal; the worker's error handler hands it on to the serve loop.
    from vantu.tidyrig.signal_guard import SignalError

    server = object()
    with pytest.raises(SignalError):
        try:
            raise SignalError(signal.SIGTERM, None)
        except SignalError:
            tb._handle_request_error(server, None, ("127.0.0.1", 1))
    try:
        raise ValueError("a broken request")
    except ValueError:
        assert tb._handle_request_error(server, None, ("127.0.0.1", 1)) is None
    assert "ValueError: a broken request" in capsys.readouterr().err


# --- requests that do not arrive ------------------------------------------------


def raw_request(port, text, timeout=10):
    """The status line's code of the answer to `text` sent as it is, or None
    when the server closed the connection without an answer."""
    import socket

    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(text.encode())
        answer = b""
        while b"\r\n" not in answer:
            chunk = sock.recv(4096)
            if not chunk:
                return None
            answer += chunk
    return int(answer.split()[1])


@pytest.mark.parametrize("length", ["1" * 30, "-5", "many", str(2**63)])
def test_refused_request_with_any_content_length_is_answered_403(proxies, section, length):
    proxy = proxies(section)
    proxy.__enter__()
    request = "POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\nContent-Length: %s\r\n\r\n" % length
    assert raw_request(proxy._serverport, request) == 403
    # the link goes on serving
    assert rpc(proxy._serverport, call_body("test_connection"), proxy._link_secret)[0] == 200
    proxy.__exit__(None, None, None)


def test_idle_and_partial_connections_are_dropped_and_hold_no_request_up(proxies, section, tb, monkeypatch):
    import socket

    monkeypatch.setattr(tb, "REQUEST_DELIVERY_TIMEOUT_SEC", 1)
    proxy = proxies(section)
    proxy.__enter__()
    port, secret = proxy._serverport, proxy._link_secret
    idle = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(50)]
    partial = socket.create_connection(("127.0.0.1", port), timeout=10)
    # the headers promise a body that never comes
    head = b"POST /RPC2 HTTP/1.0\r\nX-Bringup-Link-Secret: %s\r\nContent-Length: 500\r\n\r\n"
    partial.sendall(head % secret.encode())
    try:
        # served at once, whatever waits before it
        status, body = rpc(port, call_body("test_connection"), secret)
        assert status == 200 and xmlrpc.client.loads(body)[0] == (True,)
        # each connection is closed by the server at its deadline
        for sock in idle:
            assert sock.recv(1) == b""
        assert partial.recv(4096).split(b" ")[1:2] in ([], [b"500"])
        assert proxy.topology_config["devices"]
    finally:
        for sock in idle + [partial]:
            sock.close()
    assert proxy.__exit__(None, None, None) is False


def test_a_request_may_take_longer_than_its_delivery_bound(proxies, section, tb, monkeypatch, tmp_path):
    monkeypatch.setattr(tb, "REQUEST_DELIVERY_TIMEOUT_SEC", 0.3)
    section["launch"] = "slow"
    proxy = proxies(section)
    assert proxy.__enter__() is proxy
    assert events_of(tmp_path / "events")[1:] == ["launch", "launched"]
    assert proxy.__exit__(None, None, None) is False


# --- the orchestrator's keywords --------------------------------------------------


def test_kept_keywords_may_be_any_mapping(proxies, section):
    import types

    proxy = proxies(section)
    proxy.bringup_kwargs = types.MappingProxyType({"topology_name": "from a mapping"})
    proxy.__enter__()
    assert proxy.topology_name.startswith("from a mapping_")
    proxy.__exit__(None, None, None)


class KeysNotCallable:
    keys = None

    def __getitem__(self, key):
        return 1


class KeysFail:
    def keys(self):
        raise AttributeError("keys broke")

    def __getitem__(self, key):
        return 1


@pytest.mark.parametrize(
    "kept",
    [["interactive"], {"clean_config": {}}, {b"interactive": True}, {1: True}, KeysNotCallable(), KeysFail()],
    ids=["list", "given twice", "bytes key", "int key", "keys not callable", "keys() fails"],
)
def test_kept_keywords_that_python_refuses_fail_the_worker_with_its_text(proxies, section, capfd, kept):
    try:
        ScriptedOrchestrator(clean_config={}, **kept)
    except TypeError as error:
        python_text = str(error)
    proxy = proxies(section)
    proxy.bringup_kwargs = kept
    with pytest.raises(FailedToCreateBringupWorker):
        proxy._start_server()
    proxy._svr_process.join(10)
    assert proxy._svr_process.exitcode == 1
    assert "TypeError: " + python_text in capfd.readouterr().err


# --- the task log's context around the worker's start ------------------------


class TaskLog:
    """Stands in for the task log: `next_fork_logfile(name)` is a context
    whose `__exit__` gives `answer` or raises `error`; `events` is what it
    saw, with the start of the worker in between."""

    def __init__(self, answer, error):
        self.answer, self.error, self.events = answer, error, []

    def next_fork_logfile(self, name):
        self.events.append(name)
        return self

    def __enter__(self):
        self.events.append("enter")

    def __exit__(self, *exc_info):
        self.events.append(exc_info)
        if self.error is not None:
            raise self.error
        return self.answer


class StartBroke(Exception):
    pass


class Connecting(Exception):
    """Stops the entry where it connects, after the task log's context."""


@pytest.mark.parametrize(
    "start_error, answer, exit_error, leaves",
    [
        (None, False, None, Connecting),
        (StartBroke(), False, None, StartBroke),
        (StartBroke(), True, None, Connecting),
        (StartBroke(), False, OSError("exit broke"), OSError),
    ],
    ids=["the start passes", "the error leaves", "a true answer swallows it", "an error of __exit__ replaces it"],
)
def test_the_task_logs_context_acts_as_a_with_statement(
    proxies, tb, monkeypatch, start_error, answer, exit_error, leaves
):
    log = TaskLog(answer, exit_error)
    monkeypatch.setattr(tb, "managed_handlers", types.SimpleNamespace(tasklog=log))
    proxy = proxies(taskid=7)

    def start_server():
        log.events.append("start")
        if start_error is not None:
            raise start_error

    def connect():
        raise Connecting

    proxy._start_server, proxy._connect = start_server, connect
    with pytest.raises(leaves) as left:
        proxy.__enter__()
    assert log.events[:3] == ["BringUp_7.log", "enter", "start"] and len(log.events) == 4
    kind, value, trace = log.events[3]
    if start_error is None:
        assert (kind, value, trace) == (None, None, None)
    else:
        assert kind is StartBroke and value is start_error and isinstance(trace, types.TracebackType)
    # an error of __exit__ holds the one it replaced; after a swallowed one
    # nothing is being handled any more
    assert left.value.__context__ is (start_error if exit_error is not None else None)


class Index:
    """A number whose own code raises (Control-C while it is read)."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error()


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("where", ["the connection probe", "the retry limit"])
def test_an_interrupt_while_connecting_ends_the_connect(proxies, tb, monkeypatch, interrupt, where):
    probes = []

    class Client:
        def test_connection(self):
            probes.append("probe")
            raise interrupt() if where == "the connection probe" else ConnectionRefusedError(111, "refused")

    class Clients:
        @staticmethod
        def ServerProxy(url, transport):
            return Client()

    monkeypatch.setattr(tb, "xmlrpc_client", Clients)
    monkeypatch.setattr(tb, "MAX_XMLRPC_CONNECT_RETRY", Index(interrupt) if where == "the retry limit" else 3)
    monkeypatch.setattr(tb, "XMLRPC_CONNECT_RETRY_INTERVAL_SEC", 0.01)
    proxy = proxies()
    proxy._serverport, proxy._serverpid, proxy._link_secret = 5, 4242, "x"
    with pytest.raises(interrupt):
        proxy._connect()
    assert probes == (["probe"] if where == "the connection probe" else [])


def test_a_teardown_error_whose_cause_cannot_be_checked_fails_the_exit(proxies, section, tb, monkeypatch):
    checked = []

    class Unclassifiable(Exception):
        # asked for its class once the worker's error is reported: Control-C
        @property
        def __class__(self):
            if checked:
                raise KeyboardInterrupt
            return Unclassifiable

    class Reporting(tb.BringupExceptionWithTraceback):
        def get_user_exception(self):
            error = super().get_user_exception()
            checked.append(True)
            return error

    class Failing:
        def tear_down_topology(self):
            raise Unclassifiable("teardown broke")

    monkeypatch.setattr(tb, "WORKER_END_GRACE_SEC", 0.5)
    monkeypatch.setattr(tb, "BringupExceptionWithTraceback", Reporting)
    proxy = proxies(section)
    proxy.__enter__()
    # the reads of the exit answer from their memo once the link is replaced
    assert (proxy.help, proxy.interactive, proxy.logical_devices) == (False, False, ["uut"])
    proxy.bringup_worker = Failing()
    try:
        with pytest.raises(KeyboardInterrupt):
            proxy.__exit__(None, None, None)
    finally:
        checked.clear()
    assert proxy._svr_process.exitcode is not None
