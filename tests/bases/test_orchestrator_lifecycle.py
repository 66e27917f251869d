"""Launch and teardown of an orchestrator plug-in on its event loop, each run
in a forked child: the plug-in's coroutines, the log lines, the stored errors
raised as the user-facing error, and the shutdown request of the worker
server."""

import asyncio
import os
import signal

import pytest
from forking import Child, in_child, wait_for_line, wait_until_waiting_on_the_loop
from orchestrator_plugins import Recorder, Records

import vantu.tidyrig.bases as bases


def watch_shutdown_requests():
    calls = []
    bases.request_bringup_worker_server_shutdown = lambda: calls.append("shutdown")
    return calls


def events_of(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().splitlines()


def chain_of(error):
    """Kinds and texts along the error's causes, newest first."""
    out = []
    while error is not None and len(out) < 10:
        out.append([type(error).__name__, str(error).splitlines()[0] if str(error) else ""])
        error = error.__cause__
    return out


def test_launch_then_teardown(tmp_path):
    events = str(tmp_path / "events")

    def scenario():
        records = Records()
        calls = watch_shutdown_requests()
        orchestrator = Recorder(events=events, testbed={"devices": {"R1": {}}})
        loop = orchestrator.event_loop
        assert orchestrator.launch_topology() is None
        after_launch = list(calls)
        launched_loop_open = not loop.is_closed()
        assert orchestrator.tear_down_topology() is None
        # the next orchestrator of the process is given a new loop
        fresh_loop = Recorder(events=events, testbed={"devices": {"R1": {}}}).event_loop
        return {
            "after_launch": after_launch,
            "calls": calls,
            "launched_loop_open": launched_loop_open,
            "closed": loop.is_closed(),
            "fresh_loop_is_new_and_open": fresh_loop is not loop and not fresh_loop.is_closed(),
            "shutting_down": orchestrator.shutting_down,
            "tasks_done": [orchestrator.launch_topology_task.done(), orchestrator.tear_down_topology_task.done()],
            "info": records.messages("INFO"),
            "handler": signal.getsignal(signal.SIGTERM).__name__,
        }

    out = in_child(scenario)
    assert events_of(events) == ["launch started", "launch done", "teardown"]
    assert out["after_launch"] == []  # a launched topology keeps the server serving
    assert out["calls"] == ["shutdown"]
    assert out["launched_loop_open"] and out["closed"] and out["fresh_loop_is_new_and_open"]
    assert out["shutting_down"] is True
    assert out["tasks_done"] == [True, True]
    assert out["info"] == [
        "Launching topology...",
        "Topology has been launched.",
        "Tearing down topology...",
        "Topology has been torn down.",
    ]
    assert out["handler"] == "_signal_handler"


def test_help_mode_launches_nothing_and_teardown_only_asks_the_server_to_stop(tmp_path):
    events = str(tmp_path / "events")

    def scenario():
        records = Records()
        calls = watch_shutdown_requests()
        orchestrator = Recorder(events=events)
        before = signal.getsignal(signal.SIGTERM)
        orchestrator.launch_topology()
        orchestrator.tear_down_topology()
        return {
            "help": orchestrator.help,
            "calls": calls,
            "lines": records.lines,
            "handler_untouched": signal.getsignal(signal.SIGTERM) is before,
            "loop_open": not orchestrator.event_loop.is_closed(),
            "shutting_down": orchestrator.shutting_down,
        }

    out = in_child(scenario, argv=["tidyrig", "-help"])
    assert out == {
        "help": True,
        "calls": ["shutdown"],
        "lines": [],
        "handler_untouched": True,
        "loop_open": True,
        "shutting_down": False,
    }
    assert events_of(events) == []


@pytest.mark.parametrize(
    "argv, jobkit, torn_down, warned",
    [
        (["tidyrig", "-skip_teardown"], False, True, False),
        (["tidyrig", "-skip_teardown"], True, False, True),
        (["tidyrig", "-skip_teardown", "-help"], True, False, True),
        (["tidyrig"], True, True, False),
    ],
)
def test_skip_teardown_applies_only_under_the_job_runner(tmp_path, argv, jobkit, torn_down, warned):
    events = str(tmp_path / "events")

    def scenario():
        records = Records()
        calls = watch_shutdown_requests()
        orchestrator = Recorder(events=events, jobkit=jobkit, topology_name="t")
        orchestrator.tear_down_topology()
        return {
            "calls": calls,
            "warnings": records.messages("WARNING"),
            "loop_closed": orchestrator.event_loop.is_closed(),
            "shutting_down": orchestrator.shutting_down,
        }

    out = in_child(scenario, argv=argv)
    assert out["calls"] == ["shutdown"]
    assert (events_of(events) == ["teardown"]) is torn_down
    assert out["loop_closed"] is torn_down and out["shutting_down"] is torn_down
    expected = ["Topology is not being torn down.  It is now the user's responsibility to tear it down manually."]
    assert out["warnings"] == (expected if warned else [])


def test_second_teardown_only_asks_the_server_to_stop_again(tmp_path):
    events = str(tmp_path / "events")

    def scenario():
        calls = watch_shutdown_requests()
        orchestrator = Recorder(events=events)
        orchestrator.tear_down_topology()
        records = Records()
        orchestrator.tear_down_topology()
        return {"calls": calls, "lines": records.lines}

    assert in_child(scenario) == {"calls": ["shutdown", "shutdown"], "lines": []}
    assert events_of(events) == ["teardown"]


@pytest.mark.parametrize("gate", ["none", "jobkit", "context"])
def test_failed_launch_is_torn_down_and_raised_with_its_chain(tmp_path, gate):
    events = str(tmp_path / "events")

    def scenario():
        records = Records()
        calls = watch_shutdown_requests()
        orchestrator = Recorder(
            events=events,
            launch="raise",
            jobkit=gate == "jobkit",
            topology_name="t",
            logical_testbed_file=None,
        )
        orchestrator.called_as_context_mgr = gate == "context"
        try:
            orchestrator.launch_topology()
        except Exception as error:
            raised = error
        return {
            "chain": chain_of(raised),
            "calls": calls,
            "stored_after": repr(orchestrator._loop_stored_exception),
            "errors": records.messages("ERROR"),
            "info": records.messages("INFO"),
        }

    out = in_child(scenario)
    assert events_of(events) == ["launch started", "teardown"]
    assert out["chain"][:2] == [
        ["BringupWorkerException", "Bringup worker failed: RuntimeError: launch broke"],
        ["RuntimeError", "launch broke"],
    ]
    assert out["calls"] == ["shutdown", "shutdown"]  # the teardown's, then the protocol's before the raise
    assert out["stored_after"] == "None"
    assert "Topology has been launched." not in out["info"]
    gated = [line for line in out["errors"] if not line.startswith("The following exception was stored")]
    if gate == "none":
        assert gated == []
    else:
        assert gated == ["launch_topology failed due to an exception : launch broke", "launch broke"]


def test_stored_error_skips_post_launch_steps(tmp_path):
    events = str(tmp_path / "events")
    output = tmp_path / "actual.yaml"

    def scenario():
        records = Records()
        orchestrator = Recorder(
            events=events,
            launch="store",
            testbed={"devices": {"R1": {}}},
            tb_yaml_output_file_name=str(output),
            # would fail the launch if the mini-clean ran
            autogenerated={"cleaners": {}},
        )
        try:
            orchestrator.launch_topology()
        except Exception as error:
            return {"chain": chain_of(error), "info": records.messages("INFO")}

    out = in_child(scenario)
    assert out["chain"] == [
        ["BringupWorkerException", "Bringup worker failed: ValueError: stored by the plug-in"],
        ["ValueError", "stored by the plug-in"],
    ]
    assert "Topology has been launched." not in out["info"]
    assert not output.exists()
    assert events_of(events) == ["launch started", "teardown"]


@pytest.mark.parametrize("interrupt", ["KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize(
    "step, events, calls",
    [
        # the step the interrupt ends, the plug-in's events after it, the requests to
        # stop the worker server: an interrupted launch tears down first, so it asks
        # twice (the teardown's request, then the protocol's)
        ("launch", ["launch started", "teardown"], ["shutdown", "shutdown"]),
        ("teardown", ["launch started", "launch done", "teardown"], ["shutdown"]),
    ],
    ids=["launch", "teardown"],
)
def test_launch_or_teardown_ending_by_an_interrupt_with_an_error_stored_raises_the_stored_error(
    tmp_path, step, events, calls, interrupt
):
    path = str(tmp_path / "events")

    def scenario():
        requests = watch_shutdown_requests()
        orchestrator = Recorder(events=path, **{step: "store-then-" + interrupt})
        if step == "teardown":
            orchestrator.launch_topology()
        ending = orchestrator.launch_topology if step == "launch" else orchestrator.tear_down_topology
        try:
            ending()
        except BaseException as error:
            return {"chain": chain_of(error), "calls": requests, "loop_closed": orchestrator.event_loop.is_closed()}

    out = in_child(scenario, timeout=15)
    assert events_of(path) == events
    assert out["chain"] == [
        ["BringupWorkerException", "Bringup worker failed: ValueError: stored by the plug-in"],
        ["ValueError", "stored by the plug-in"],
    ]
    assert out["calls"] == calls
    assert out["loop_closed"] is True


@pytest.mark.parametrize(
    "mode, raised, calls, reported",
    [
        # nothing passes: the close's error leaves the teardown at once, with no
        # shutdown request
        ("ok", [["OSError", "close broke"]], [], []),
        # an interrupt passes the failing close, which is reported
        ("KeyboardInterrupt", [["KeyboardInterrupt", ""]], [], [["OSError", "close broke"]]),
        # and the stored error then replaces it, as the protocol raises it
        (
            "store-then-KeyboardInterrupt",
            [
                ["BringupWorkerException", "Bringup worker failed: ValueError: stored by the plug-in"],
                ["KeyboardInterrupt", ""],
            ],
            ["shutdown"],
            [["OSError", "close broke"]],
        ),
    ],
    ids=["nothing passing", "interrupt", "interrupt with an error stored"],
)
def test_teardown_whose_loop_fails_to_close(tmp_path, mode, raised, calls, reported):
    def scenario():
        import sys

        class ClosingFails(asyncio.SelectorEventLoop):
            def close(self):
                super().close()
                raise OSError("close broke")

        requests = watch_shutdown_requests()
        asyncio.set_event_loop(ClosingFails())
        orchestrator = Recorder(events=str(tmp_path / "events"), teardown=mode)
        unraisable = []
        sys.unraisablehook = lambda report: unraisable.append([type(report.exc_value).__name__, str(report.exc_value)])
        try:
            orchestrator.tear_down_topology()
        except BaseException as error:
            contexts = []
            while error is not None and len(contexts) < 5:
                contexts.append([type(error).__name__, str(error).splitlines()[0] if str(error) else ""])
                error = error.__context__
            return {"raised": contexts[: len(raised)], "calls": requests, "reported": unraisable}

    assert in_child(scenario) == {"raised": raised, "calls": calls, "reported": reported}


def test_plugin_without_coroutines_raises_the_teardown_error_caused_by_the_launch_error():
    def scenario():
        from orchestrator_plugins import Orchestrator

        watch_shutdown_requests()
        try:
            Orchestrator().launch_topology()
        except Exception as error:
            teardown_error = error.__cause__
            return {
                "raised": type(error).__name__,
                "teardown_error": [type(teardown_error).__name__, teardown_error.args],
                "launch_error": [type(teardown_error.__cause__).__name__, teardown_error.__cause__.args],
                "launch_error_cause": repr(teardown_error.__cause__.__cause__),
            }

    assert in_child(scenario) == {
        "raised": "BringupWorkerException",
        "teardown_error": ["NotImplementedError", []],
        "launch_error": ["NotImplementedError", []],
        "launch_error_cause": "None",
    }


@pytest.mark.parametrize("mode, line", [("raise", "teardown broke"), ("raise-empty", "")])
def test_failed_teardown(tmp_path, mode, line):
    events = str(tmp_path / "events")

    def scenario():
        records = Records()
        calls = watch_shutdown_requests()
        orchestrator = Recorder(events=events, teardown=mode, jobkit=True, topology_name="t")
        quiet = orchestrator.tear_down_topology(raise_stored_exception=False)
        kept = repr(orchestrator._loop_stored_exception)
        try:
            orchestrator._raise_stored_exception_if_present(do_teardown=False)
        except Exception as error:
            raised = chain_of(error)
        return {
            "quiet": quiet,
            "kept": kept,
            "calls": calls,
            "closed": orchestrator.event_loop.is_closed(),
            "raised": raised,
            "errors": records.messages("ERROR"),
        }

    out = in_child(scenario)
    assert out["quiet"] is None
    assert out["kept"] == "RuntimeError(%s)" % (repr(line) if line else "")
    assert out["closed"] is True
    assert out["calls"] == ["shutdown", "shutdown"]
    assert out["raised"][1] == ["RuntimeError", line]
    assert out["errors"][0] == "tear_down_topology failed due to exception : " + line


def test_teardown_of_a_half_built_orchestrator_in_the_registry(tmp_path):
    # The construction fails at the option parse: the object stays
    # registered without an event loop. Every reader of the registry copes.
    def scenario():
        import warnings

        from vantu.tidyrig import signal_guard
        from vantu.tidyrig.utils import bringup_globals, tear_down_all_topologies

        calls = watch_shutdown_requests()
        try:
            Recorder()
        except Exception:
            pass
        half_built = bringup_globals["bringup_instances"][-1]
        lacks = [name for name in ("event_loop", "shutting_down") if not hasattr(half_built, name)]
        tear_down_all_topologies()
        signal_guard._exit_handler()
        half_built.tear_down_topology()
        signal_guard.install_signal_handlers()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            try:
                os.kill(os.getpid(), signal.SIGTERM)
            except signal_guard.SignalError as error:
                received = str(error)
        return {"lacks": lacks, "calls": calls, "received": received}

    out = in_child(scenario, argv=["tidyrig", "-bringup_log_level", "bogus"])
    assert out["lacks"] == ["event_loop", "shutting_down"]
    # the failed construction's own request, then one per teardown
    assert out["calls"] == ["shutdown"] * 4
    assert out["received"] == "SIGNAL RECEIVED: SIGTERM"


def test_job_runner_launch_without_run_info_directory_fails_clearly(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)

    def scenario():
        orchestrator = Recorder(jobkit=True, topology_name="t", testbed={"devices": {"R1": {}}})
        try:
            orchestrator.launch_topology()
        except Exception as error:
            return chain_of(error)

    chain = in_child(scenario)
    assert chain[1][0] == "ValueError"
    assert "without a run-info directory" in chain[1][1]
    assert os.listdir(tmp_path) == []  # nothing written into a "None" folder


def start_hanging_launch(events, interactive):
    def scenario():
        records = Records()
        orchestrator = Recorder(events=events, launch="hang", interactive=interactive)
        try:
            orchestrator.launch_topology()
        except Exception as error:
            terminated = error.__cause__
            signal_error = terminated.__cause__
            return {
                "chain": chain_of(error),
                "context_is_signal": terminated.__context__ is signal_error,
                "signum": signal_error.signum,
                "launch_task": [
                    orchestrator.launch_topology_task.done(),
                    type(orchestrator.launch_topology_task.exception()).__name__,
                ],
                "info": records.messages("INFO"),
                "stored_lines": [m for m in records.messages("ERROR") if m.startswith("The following")],
            }

    return Child(scenario)


@pytest.mark.parametrize(
    "signum, interactive, logs_stores",
    [(signal.SIGTERM, False, True), (signal.SIGINT, False, True), (signal.SIGINT, True, False)],
)
def test_signal_during_launch_cancels_it_then_tears_down(tmp_path, signum, interactive, logs_stores):
    events = str(tmp_path / "events")
    child = start_hanging_launch(events, interactive)
    try:
        wait_for_line(events, "launch started")
        wait_until_waiting_on_the_loop(child.pid)
        child.signal(signum)
        out = child.result()
    finally:
        child.close()
    # the launch took its cancellation in before the teardown began
    assert events_of(events) == ["launch started", "launch cancelled", "teardown"]
    name = signal.Signals(signum).name
    assert out["chain"] == [
        [
            "BringupWorkerException",
            "Bringup worker failed: TopologyTerminatedDueToSignal: "
            "The topology was terminated because a signal was received.",
        ],
        ["TopologyTerminatedDueToSignal", "The topology was terminated because a signal was received."],
        ["SignalError", "SIGNAL RECEIVED: " + name],
    ]
    assert out["context_is_signal"] is True
    assert out["signum"] == signum
    assert out["launch_task"] == [True, "CancelledError"]
    assert "Received : SIGNAL RECEIVED: " + name in out["info"]
    assert len(out["stored_lines"]) == (2 if logs_stores else 0)


def test_only_the_two_plugin_hooks_are_coroutine_functions():
    import asyncio
    import inspect

    from vantu.tidyrig.bases import BaseCleaner, BringUpBase, BringUpWorkerBase

    coroutines = sorted(
        "%s.%s" % (cls.__name__, name)
        for cls in (BaseCleaner, BringUpBase, BringUpWorkerBase)
        for name, member in vars(cls).items()
        if callable(member) and inspect.iscoroutinefunction(member)
    )
    assert coroutines == ["BringUpWorkerBase._launch_topology", "BringUpWorkerBase._tear_down_topology"]
    assert asyncio.iscoroutinefunction(BringUpWorkerBase._tear_down_topology)
    assert str(inspect.signature(BringUpWorkerBase._launch_topology)) == "(self)"
    assert str(inspect.signature(BringUpWorkerBase.tear_down_topology)) == "(self, raise_stored_exception=True)"


def test_base_coroutines_raise_when_awaited_not_when_called():
    import asyncio

    from vantu.tidyrig.bases import BringUpWorkerBase

    class Plugin(BringUpWorkerBase):
        def __init__(self):
            pass

        async def _launch_topology(self):
            try:
                await super()._launch_topology()
            except NotImplementedError as error:
                return ["awaited", error.args]

    plugin = Plugin()
    assert asyncio.run(plugin._launch_topology()) == ["awaited", ()]
    pending = BringUpWorkerBase._tear_down_topology(plugin)
    assert repr(pending).startswith("<coroutine object BringUpWorkerBase._tear_down_topology at ")
    pending.close()  # closed unawaited: no warning, nothing run
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        pending.send(None)
    cancelled = BringUpWorkerBase._tear_down_topology(plugin)
    with pytest.raises(asyncio.CancelledError):
        cancelled.throw(asyncio.CancelledError())


def test_class_lists_its_operations_in_order():
    from vantu.tidyrig.bases import BringUpBase, BringUpWorkerBase

    base_ops = [name for name, member in vars(BringUpBase).items() if callable(member)]
    assert base_ops == [
        "__init__",
        "launch_topology",
        "tear_down_topology",
        "__enter__",
        "__exit__",
        "_derive_and_set_log_level",
        "_set_log_level",
    ]
    worker_ops = [name for name, member in vars(BringUpWorkerBase).items() if callable(member)]
    mine = [
        "__init__",
        "set_interactive",
        "update_help",
        "_update_help",
        "_set_log_level",
        "_store_exception",
        "_raise_stored_exception_if_present",
        "_raise_exception",
        "launch_topology",
        "tear_down_topology",
        "_launch_topology",
        "_tear_down_topology",
        "_wait_for_devices_to_be_ready",
    ]
    assert [name for name in worker_ops if name in mine] == mine


class KeywordRecorder(Recorder):
    """Overrides taking their flags by keyword only, so that the base must
    pass them by name; each records what it was given."""

    def tear_down_topology(self, *, raise_stored_exception=True):
        self.note("tear_down_topology raise_stored_exception=%s" % raise_stored_exception)
        return super().tear_down_topology(raise_stored_exception=raise_stored_exception)

    def _raise_stored_exception_if_present(self, *, do_teardown=True):
        self.note("_raise_stored_exception_if_present do_teardown=%s" % do_teardown)
        return super()._raise_stored_exception_if_present(do_teardown=do_teardown)


@pytest.mark.parametrize(
    "launch, teardown, expected",
    [
        # A failed launch tears down through the object, without raising
        # there; the later teardown finds the topology gone.
        (
            "raise",
            "ok",
            [
                "launch started",
                "_raise_stored_exception_if_present do_teardown=True",
                "tear_down_topology raise_stored_exception=False",
                "teardown",
                "tear_down_topology raise_stored_exception=True",
            ],
        ),
        # A failed teardown raises its stored error without a second teardown.
        (
            "ok",
            "raise",
            [
                "launch started",
                "launch done",
                "_raise_stored_exception_if_present do_teardown=True",
                "tear_down_topology raise_stored_exception=True",
                "teardown",
                "_raise_stored_exception_if_present do_teardown=False",
            ],
        ),
    ],
)
def test_the_base_passes_its_flags_to_overrides_by_keyword(tmp_path, launch, teardown, expected):
    events = str(tmp_path / "events")

    def scenario():
        watch_shutdown_requests()
        orchestrator = KeywordRecorder(events=events, launch=launch, teardown=teardown, topology_name="t")
        raised = []
        for step in (orchestrator.launch_topology, orchestrator.tear_down_topology):
            try:
                step()
            except Exception as error:
                raised.append(type(error).__name__)
        return raised

    assert in_child(scenario) == ["BringupWorkerException"]
    assert events_of(events) == expected


class Unclassifiable(BaseException):
    """Ends a launch's cancellation; asking for its class fails once armed,
    as `__class__` of a user's error may."""

    armed = False

    @property
    def __class__(self):
        if Unclassifiable.armed:
            raise ValueError("no class")
        return Unclassifiable


class EndsItsCancellationOddly(Recorder):
    """Stores an error, then Control-C reaches the loop while the launch
    waits; the cancellation that follows ends the launch with an error whose
    class cannot be asked for."""

    async def _launch_topology(self):
        self.note("launch started")
        self._store_exception(ValueError("stored by the plug-in"))

        def control_c():
            raise KeyboardInterrupt

        asyncio.get_event_loop().call_soon(control_c)
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            self.note("launch cancelled")
            Unclassifiable.armed = True
            raise Unclassifiable()


def test_a_cancelled_launch_whose_error_cannot_be_classified_is_torn_down_and_raises_the_stored_error(tmp_path):
    events = str(tmp_path / "events")

    def scenario():
        orchestrator = EndsItsCancellationOddly(events=events)
        try:
            orchestrator.launch_topology()
        except BaseException as error:
            Unclassifiable.armed = False
            return chain_of(error)

    assert in_child(scenario, timeout=15) == [
        ["BringupWorkerException", "Bringup worker failed: ValueError: stored by the plug-in"],
        ["ValueError", "stored by the plug-in"],
    ]
    assert events_of(events) == ["launch started", "launch cancelled", "teardown"]
