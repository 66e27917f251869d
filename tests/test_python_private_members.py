"""The members of Python's own modules that the package uses although
Python keeps them private, one test each: a Python release that drops or
renames one fails here, naming it and the place that uses it."""

import argparse
import asyncio
import gc
import logging
import socketserver
import threading

import pytest

STOP_FLAG = "_BaseServer__shutdown_request"
STOPPED_EVENT = "_BaseServer__is_shut_down"


@pytest.fixture
def server():
    srv = socketserver.TCPServer(("127.0.0.1", 0), socketserver.BaseRequestHandler)
    yield srv
    srv.server_close()


@pytest.mark.parametrize("name, kind", [(STOP_FLAG, bool), (STOPPED_EVENT, threading.Event)])
def test_the_socket_server_keeps_its_stop_flag_and_stopped_event(server, name, kind):
    assert hasattr(server, name), (
        "socketserver.BaseServer has no %s any more: the worker server's serve loop and the shutdown "
        "request (src/vantu/tidyrig/topology_broker/server_stop.cpp) need another way to stop the loop" % name
    )
    assert isinstance(getattr(server, name), kind), "%s is a %s now" % (name, type(getattr(server, name)).__name__)


def test_the_socket_server_loop_ends_on_the_flag_and_marks_its_end_on_the_event(server):
    # the flag alone ends socketserver's own loop, which then sets the event
    # that shutdown() waits for
    setattr(server, STOP_FLAG, True)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.01}, daemon=True)
    thread.start()
    thread.join(10)
    assert not thread.is_alive(), "setting %s did not end the socket server's loop" % STOP_FLAG
    assert getattr(server, STOPPED_EVENT).is_set(), "the socket server's loop did not set %s at its end" % STOPPED_EVENT


def test_a_module_being_loaded_says_so_on_its_spec(fresh, tmp_path):
    (tmp_path / "half_loaded.py").write_text(
        "import sys\nSEEN = getattr(sys.modules[__name__].__spec__, '_initializing', 'missing')\n"
    )
    out = fresh(
        "import sys; sys.path.insert(0, sys.argv[1]); import half_loaded; print(half_loaded.SEEN)", args=[str(tmp_path)]
    )
    assert out.stdout.strip() == "True", (
        "a loading module's __spec__._initializing is %s: the core's import_from (src/core/scope.cpp) no longer "
        "tells a circular import in its error text" % out.stdout.strip()
    )


def test_the_option_parser_asks_what_a_prefix_of_an_option_stands_for():
    asked = []

    class Watching(argparse.ArgumentParser):
        def _get_option_tuples(self, option_string):
            asked.append(option_string)
            return argparse.ArgumentParser._get_option_tuples(self, option_string)

    parser = Watching(allow_abbrev=False)
    parser.add_argument("-token")
    parser.parse_known_args(["-tok", "value"])
    assert "-tok" in asked, (
        "argparse no longer asks _get_option_tuples what -tok stands for: ArgvQuotingParser "
        "(platform/vantu/tidyrig/utils.py) no longer keeps a prefix from matching an option"
    )


def test_a_requests_response_gives_a_body_put_in_its_content():
    import requests

    response = requests.Response()
    response.status_code = 200
    response.raw = None  # a read of the stream would fail
    response._content, response._content_consumed = b'{"log_viewer_link": "x"}', True
    assert (response.content, response.json()) == (b'{"log_viewer_link": "x"}', {"log_viewer_link": "x"}), (
        "requests no longer gives a response's body from _content: the log-archive uploader "
        "(platform/vantu/zarvik/uploadarkive.py) needs another way to hand on the answer it read within bounds"
    )


CLEAN_CALL = "src/vantu/tidyrig/shared/clean_call.cpp"


class AsyncioRecords(logging.Handler):
    def __init__(self):
        logging.Handler.__init__(self, logging.DEBUG)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


@pytest.fixture
def loop():
    made = asyncio.new_event_loop()
    yield made
    made.close()


@pytest.mark.parametrize("silenced", [False, True])
def test_a_task_given_up_on_is_not_reported_as_pending_once_its_switch_is_off(loop, silenced):
    # a task whose coroutine never began, closed and cancelled: asyncio
    # reports it as destroyed while pending unless the switch is off
    records = AsyncioRecords()
    logging.getLogger("asyncio").addHandler(records)
    try:
        coroutine = asyncio.sleep(0)
        task = loop.create_task(coroutine)
        assert hasattr(task, "_log_destroy_pending"), (
            "asyncio's tasks have no _log_destroy_pending any more: a clean that returns a task (%s) is "
            "reported as destroyed while pending" % CLEAN_CALL
        )
        coroutine.close()
        task.cancel()
        if silenced:
            task._log_destroy_pending = False
        del task
        loop.close()  # drops the step the loop holds
        gc.collect()
    finally:
        logging.getLogger("asyncio").removeHandler(records)
    pending = [m for m in records.messages if "destroyed but it is pending" in m]
    assert len(pending) == (0 if silenced else 1), records.messages


def test_a_gathering_lists_the_futures_it_gathers(loop):
    gathered = [loop.create_future(), loop.create_future()]
    gathering = asyncio.gather(*gathered)
    assert list(getattr(gathering, "_children", ())) == gathered, (
        "asyncio's gathering no longer lists its futures in _children: the futures a clean's gathering holds "
        "are not put away (%s)" % CLEAN_CALL
    )
    gathering.cancel()


@pytest.mark.parametrize(
    "module, holder, member",
    [
        ("multiprocessing.resource_tracker", "_resource_tracker", "_pid"),
        ("multiprocessing.forkserver", "_forkserver", "_forkserver_pid"),
    ],
)
def test_multiprocessing_keeps_the_pid_of_its_helper_processes(module, holder, member):
    import importlib

    helper = getattr(importlib.import_module(module), holder, None)
    assert helper is not None and hasattr(helper, member), (
        "%s.%s.%s is gone: the bring-up worker's end (platform/vantu/tidyrig/process_tree.py, "
        "_python_helpers) would take Python's own helper for a process the plug-in left" % (module, holder, member)
    )
