"""Tests of the package exceptions stand-in (vantu.tidyrig.exceptions)."""

import multiprocessing
import pickle
import sys
import threading
import traceback
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCRequestHandler, SimpleXMLRPCServer

import pytest
from peers import refused_port

from vantu.tidyrig.exceptions import (
    BringupExceptionWithTraceback,
    BringupWorkerException,
    CleanExceptionWithTraceback,
    FailedToCreateBringupWorker,
    NoConnectionError,
    NoOrchestratorSpecified,
    OriginalErrorText,
    ServerNotStarted,
    TopologyTerminatedDueToSignal,
    format_exception,
)

# --------------------------------------------------------------------------
# error classes
# --------------------------------------------------------------------------

FIXED_MESSAGE_ERRORS = [
    ServerNotStarted,
    FailedToCreateBringupWorker,
    NoOrchestratorSpecified,
    TopologyTerminatedDueToSignal,
]


@pytest.mark.parametrize("error_class", FIXED_MESSAGE_ERRORS)
def test_fixed_message_errors_are_built_without_arguments(error_class):
    error = error_class()
    assert isinstance(error, Exception)
    assert str(error)
    # they can travel between processes like any error
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is error_class and str(copy) == str(error)


def test_fixed_messages_tell_the_conditions_apart():
    assert len({str(error_class()) for error_class in FIXED_MESSAGE_ERRORS}) == len(FIXED_MESSAGE_ERRORS)


def test_no_connection_error_names_port_and_pid_and_pickles():
    error = NoConnectionError(40123, 777)
    assert (error.port, error.pid) == (40123, 777)
    assert "40123" in str(error) and "777" in str(error)
    copy = pickle.loads(pickle.dumps(error))
    assert (copy.port, copy.pid, str(copy)) == (40123, 777, str(error))


# --------------------------------------------------------------------------
# BringupExceptionWithTraceback
# --------------------------------------------------------------------------


class _QuietHandler(SimpleXMLRPCRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def failing_rpc_server():
    """A real XML-RPC server on the loopback whose `launch_topology` raises."""
    server = SimpleXMLRPCServer(("127.0.0.1", 0), requestHandler=_QuietHandler, logRequests=False, allow_none=True)

    def launch_topology():
        raise ValueError("device R1 never came up")

    server.register_function(launch_topology)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        yield "http://127.0.0.1:%d" % server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def test_user_exception_of_a_fault_from_a_real_rpc_server(failing_rpc_server):
    client = xmlrpc.client.ServerProxy(failing_rpc_server)
    with pytest.raises(xmlrpc.client.Fault) as caught:
        client.launch_topology()
    fault = caught.value

    user_error = BringupExceptionWithTraceback(fault).get_user_exception()

    assert isinstance(user_error, BringupWorkerException)
    assert user_error.__cause__ is fault
    text = str(user_error)
    assert "ValueError" in text and "device R1 never came up" in text


def test_user_exception_of_a_refused_connection():
    with refused_port() as port:
        client = xmlrpc.client.ServerProxy("http://127.0.0.1:%d" % port)
        with pytest.raises(ConnectionRefusedError) as caught:
            client.tear_down_topology()

    user_error = BringupExceptionWithTraceback(caught.value).get_user_exception()

    assert isinstance(user_error, BringupWorkerException)
    assert user_error.__cause__ is caught.value
    assert "refused" in str(user_error).lower()


def _raise_in_helper():
    raise KeyError("missing_key_in_worker")


def test_user_exception_of_a_local_error_carries_its_traceback():
    try:
        _raise_in_helper()
    except KeyError as error:
        wrapped = BringupExceptionWithTraceback(error)
    user_error = wrapped.get_user_exception()
    assert user_error.__cause__ is wrapped.error
    assert "missing_key_in_worker" in str(user_error)
    # the frame that raised travels in the text (e.g. as an RPC fault text)
    assert "_raise_in_helper" in str(user_error)
    assert "_raise_in_helper" in wrapped.tb


def test_user_exception_keeps_the_text_of_a_worker_exception():
    original = BringupWorkerException("teardown refused by the lab")
    user_error = BringupExceptionWithTraceback(original).get_user_exception()
    assert isinstance(user_error, BringupWorkerException)
    assert str(user_error) == "teardown refused by the lab"
    assert user_error.__cause__ is original


def test_each_call_builds_a_new_user_exception_whose_cause_survives_raising():
    wrapped = BringupExceptionWithTraceback(TopologyTerminatedDueToSignal())
    first = wrapped.get_user_exception()
    assert wrapped.get_user_exception() is not first
    with pytest.raises(BringupWorkerException) as caught:
        raise first
    assert isinstance(caught.value.__cause__, TopologyTerminatedDueToSignal)
    assert str(TopologyTerminatedDueToSignal()) in str(caught.value)


# --------------------------------------------------------------------------
# CleanExceptionWithTraceback
# --------------------------------------------------------------------------


class UnpicklableError(Exception):
    """An error whose state cannot be pickled (it holds a lock)."""

    def __init__(self, message):
        Exception.__init__(self, message)
        self.lock = threading.Lock()


class NotRebuildableError(Exception):
    """Pickles, but cannot be rebuilt: its constructor wants two arguments."""

    def __init__(self, device, reason):
        Exception.__init__(self, "%s: %s" % (device, reason))


def _failing_clean(error):
    raise error


def _wrapped(error, device_name="R1"):
    try:
        _failing_clean(error)
    except Exception as caught:
        return CleanExceptionWithTraceback(caught, device_name)


def test_clean_exception_members():
    wrapper = _wrapped(RuntimeError("flash full"), "R7")
    assert wrapper.device_name == "R7"
    assert wrapper.error_type == "RuntimeError"
    assert wrapper.tb.startswith("Traceback")
    assert "_failing_clean" in wrapper.tb and "RuntimeError: flash full" in wrapper.tb
    assert "R7" in str(wrapper) and "flash full" in str(wrapper)


def test_clean_exception_tb_includes_the_chained_cause():
    try:
        try:
            raise OSError("tftp timed out")
        except OSError as cause:
            raise RuntimeError("image load failed") from cause
    except RuntimeError as error:
        wrapper = CleanExceptionWithTraceback(error, "R1")
    assert "tftp timed out" in wrapper.tb and "image load failed" in wrapper.tb


@pytest.mark.parametrize(
    "error, expected_type",
    [
        (RuntimeError("flash full"), RuntimeError),
        (UnpicklableError("console locked"), OriginalErrorText),
        (NotRebuildableError("R1", "rommon"), OriginalErrorText),
    ],
    ids=["picklable", "unpicklable", "not-rebuildable"],
)
def test_clean_exception_pickle_round_trip(error, expected_type):
    wrapper = _wrapped(error, "R1")
    copy = pickle.loads(pickle.dumps(wrapper))
    assert type(copy) is CleanExceptionWithTraceback
    assert (copy.device_name, copy.tb, copy.error_type, copy.error_text, str(copy)) == (
        wrapper.device_name,
        wrapper.tb,
        wrapper.error_type,
        wrapper.error_text,
        str(wrapper),
    )
    assert type(copy.error) is expected_type
    assert str(error) in str(copy.error)
    if expected_type is OriginalErrorText:
        assert copy.error.type_name.endswith(type(error).__name__)


def _clean_in_child(queue):
    # what a clean worker does: wrap the failure and hand it back on a queue
    try:
        _failing_clean(UnpicklableError("console locked"))
    except Exception as error:
        queue.put(("R2", CleanExceptionWithTraceback(error, "R2"), {"images": ["/x.bin"]}))


def test_clean_exception_crosses_a_real_process_queue():
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=_clean_in_child, args=(queue,))
    child.start()
    try:
        device_name, wrapper, clean_data = queue.get(timeout=60)
    finally:
        child.join(60)
    assert child.exitcode == 0
    assert device_name == "R2" and clean_data == {"images": ["/x.bin"]}
    assert isinstance(wrapper, CleanExceptionWithTraceback)
    assert wrapper.device_name == "R2"
    assert "_failing_clean" in wrapper.tb and "console locked" in wrapper.tb
    assert wrapper.error_type.endswith("UnpicklableError")
    assert isinstance(wrapper.error, OriginalErrorText)


# --------------------------------------------------------------------------
# format_exception
# --------------------------------------------------------------------------


def test_format_exception_gives_the_standard_lines():
    try:
        _raise_in_helper()
    except KeyError:
        info = sys.exc_info()
    lines = format_exception(*info)
    assert isinstance(lines, list) and all(line.endswith("\n") for line in lines)
    assert lines == traceback.format_exception(*info)
    assert "".join(lines).rstrip().endswith("KeyError: 'missing_key_in_worker'")


def test_format_exception_without_traceback():
    assert format_exception(ValueError, ValueError("plain"), None) == ["ValueError: plain\n"]
