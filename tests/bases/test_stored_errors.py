"""The stored-error protocol of the orchestrator, in forked children: chains
of stored errors, their log lines, and the raise after the shutdown request."""

import signal

import pytest
from forking import in_child
from orchestrator_plugins import Orchestrator, Records

import vantu.tidyrig.bases as bases


def quiet_orchestrator(**keywords):
    calls = []
    bases.request_bringup_worker_server_shutdown = lambda: calls.append("shutdown")
    orchestrator = Orchestrator(**keywords)
    orchestrator.tear_down_topology = lambda raise_stored_exception=True: calls.append("teardown")
    return orchestrator, calls


def test_later_error_is_stored_with_the_earlier_as_cause():
    def scenario():
        records = Records()
        o, _ = quiet_orchestrator()
        first, second = KeyError("first"), ValueError("second")
        first.__cause__ = OSError("older")
        o._store_exception(first)
        o._store_exception(second)
        return {
            "stored": o._loop_stored_exception is second,
            "cause": second.__cause__ is first,
            "first_keeps_cause": str(first.__cause__),
            "lines": records.messages("ERROR"),
        }

    out = in_child(scenario)
    assert out["stored"] and out["cause"]
    assert out["first_keeps_cause"] == "older"
    assert out["lines"] == [
        "The following exception was stored : KeyError('first')\nBringup worker failed: KeyError: 'first'",
        "The following exception was stored : ValueError('second')\nBringup worker failed: ValueError: second",
    ]


def test_storing_an_error_already_on_record_makes_no_cycle():
    def scenario():
        import traceback

        o, _ = quiet_orchestrator()
        first, second = KeyError("first"), ValueError("second")
        o._store_exception(first)
        o._store_exception(first)
        o._store_exception(second)
        o._store_exception(first)
        return {
            "first_cause": repr(first.__cause__),
            "stored": repr(o._loop_stored_exception),
            "formats": len(traceback.format_exception(type(second), second, second.__traceback__)) > 0,
        }

    assert in_child(scenario) == {"first_cause": "None", "stored": "ValueError('second')", "formats": True}


@pytest.mark.parametrize(
    "interactive, signum, via_context, logged",
    [
        (True, signal.SIGINT, False, False),
        (True, signal.SIGINT, True, False),
        (True, signal.SIGTERM, False, True),
        (False, signal.SIGINT, False, True),
    ],
)
def test_interactive_sigint_is_stored_without_a_line(interactive, signum, via_context, logged):
    def scenario():
        from vantu.tidyrig.exceptions import TopologyTerminatedDueToSignal
        from vantu.tidyrig.signal_guard import SignalError

        records = Records()
        o, _ = quiet_orchestrator(interactive=interactive)
        signal_error = SignalError(signum, None)
        if via_context:
            o._store_exception(ValueError("before"))
            try:
                raise signal_error
            except SignalError:
                o._store_exception(TopologyTerminatedDueToSignal())
            context = type(o._loop_stored_exception.__context__).__name__
        else:
            o._store_exception(signal_error)
            context = None
        return {"lines": len(records.messages("ERROR")), "context": context}

    out = in_child(scenario)
    expected = (2 if via_context else 1) if logged else (1 if via_context else 0)
    assert out["lines"] == expected
    if via_context:
        assert out["context"] == "SignalError"


def test_nothing_stored_returns_without_teardown_or_shutdown():
    def scenario():
        o, calls = quiet_orchestrator()
        return [o._raise_stored_exception_if_present(), calls]

    assert in_child(scenario) == [None, []]


@pytest.mark.parametrize(
    "gated, teardown_text, lines",
    [
        (False, "teardown broke", []),
        (True, "teardown broke", ["tear_down_topology failed due to an exception : teardown broke", "teardown broke"]),
        (True, "", ["tear_down_topology failed due to an exception.", ""]),
    ],
)
def test_failing_teardown_is_stored_on_top_and_raised(gated, teardown_text, lines):
    def scenario():
        records = Records()
        o, calls = quiet_orchestrator(jobkit=gated, topology_name="t")

        def failing_teardown(raise_stored_exception=True):
            calls.append(["teardown", raise_stored_exception])
            raise RuntimeError(teardown_text) if teardown_text else RuntimeError()

        o.tear_down_topology = failing_teardown
        o._store_exception(KeyError("launch"))
        try:
            o._raise_stored_exception_if_present()
        except Exception as error:
            raised = error
        return {
            "raised": type(raised).__name__,
            "cause": repr(raised.__cause__),
            "cause_of_cause": repr(raised.__cause__.__cause__),
            "calls": calls,
            "cleared": o._loop_stored_exception is None,
            "gated": [m for m in records.messages("ERROR") if not m.startswith("The following")],
        }

    out = in_child(scenario)
    assert out["raised"] == "BringupWorkerException"
    assert out["cause"] == "RuntimeError(%s)" % (repr(teardown_text) if teardown_text else "")
    assert out["cause_of_cause"] == "KeyError('launch')"
    assert out["calls"] == [["teardown", False], "shutdown"]
    assert out["cleared"] is True
    assert out["gated"] == lines


def test_raise_exception_requests_shutdown_first():
    def scenario():
        o, calls = quiet_orchestrator()
        original = OSError("disk")

        def shutdown():
            calls.append(["shutdown", o._loop_stored_exception])

        bases.request_bringup_worker_server_shutdown = shutdown
        try:
            o._raise_exception(original)
        except Exception as error:
            return [calls, type(error).__name__, error.__cause__ is original]

    assert in_child(scenario) == [[["shutdown", None]], "BringupWorkerException", True]


def test_store_on_top_of_a_chain_that_loops():
    def scenario():
        o, _ = quiet_orchestrator()
        a, b = KeyError("a"), KeyError("b")
        a.__cause__, b.__cause__ = b, a
        o._loop_stored_exception = a
        newest = ValueError("newest")
        o._store_exception(newest)
        o._store_exception(b)  # already in the chain: stays as it is
        return [o._loop_stored_exception is newest, newest.__cause__ is a]

    assert in_child(scenario) == [True, True]
