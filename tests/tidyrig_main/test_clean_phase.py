"""The clean phase: what reaches the clean engine and the reporter, the device
groups (with the warning for names the testbed lacks), the closing steps after
a failed or interrupted clean; and a whole clean-only run through the real
engine with forked workers."""

import logging
import os
import signal

import pytest
from bringup_double import install
from driver_helpers import child_env

from vantu.tidyrig import tidyrig_main as tm
from vantu.tidyrig.engine import CleanFailed


class FakeEngine:
    calls = []
    error = None

    @classmethod
    def update_testbed(cls, testbed, **devices):
        cls.calls.append(("update_testbed", testbed, devices))

    @classmethod
    def from_cleandefs(cls, *cleandefs, debug_, reporter):
        cls.calls.append(("from_cleandefs", cleandefs, debug_, reporter))
        return cls()

    def clean(self, devices):
        self.calls.append(("clean", devices))
        return self._finish()

    def clean_testbed(self, testbed):
        self.calls.append(("clean_testbed", testbed))
        return self._finish()

    def _finish(self):
        if self.error is not None:
            raise self.error
        return "result"


@pytest.fixture
def driver(argv, publishing, lab, monkeypatch):
    argv("tidyrig", "-clean_file", str(lab / "clean.yaml"), "-testbed_file", str(lab / "testbed.yaml"))
    made = tm.TidyrigMain(commandline=True, no_logdir=True)
    FakeEngine.calls = []
    FakeEngine.error = None
    monkeypatch.setattr(tm, "TidyrigEngine", FakeEngine)
    yield made
    made.cleanup()


def test_whole_testbed(driver, publishing, caplog):
    with caplog.at_level(logging.INFO):
        assert driver.do_clean_if_required() == "result"
    names = [c[0] for c in FakeEngine.calls]
    assert names == ["update_testbed", "from_cleandefs", "clean_testbed"]
    (definition,) = FakeEngine.calls[1][1]
    assert definition is driver.cleaninfo["cleaners"]["Noop"]
    assert FakeEngine.calls[1][2] is False and FakeEngine.calls[1][3] is driver.reporter
    assert publishing.names() == ["start_watchpane", "generate_task_email_reports", "stop_watchpane"]
    assert driver.reporter.info["cli"] == driver.cli and driver.reporter.info["testbed"] == "tb"
    assert driver.reporter.stopped is not None
    assert "Executing tidyrig on testbed: tb" in caplog.messages
    last = caplog.records[-1]
    assert last.getMessage() == "Clean finished!" and last.name == "root"


def test_reporter_hears_each_run_fact_under_its_own_name(driver):
    driver.result_id, driver.submitter, driver.user = "r-1", "submitting-user", "invoking-user"
    driver.do_clean_if_required()
    assert driver.reporter.info == {
        "result_id": "r-1",
        "testbed": "tb",
        "clean_files": driver.clean_files,
        "submitter": "submitting-user",
        "user": "invoking-user",
        "cli": driver.cli,
        "host": driver.runtime_env.host.name,
    }


def test_groups_drop_missing_names_with_a_warning(driver, caplog):
    driver.clean_devices = [["A", "X"], ["B"], ["Y", "X"]]
    with caplog.at_level(logging.WARNING, logger="vantu.tidyrig.tidyrig_main"):
        driver.do_clean_if_required()
    (_, groups) = FakeEngine.calls[-1]
    devices = driver.testbed.devices
    assert groups == [[devices["A"]], [devices["B"]], []]
    assert "Devices not found in the testbed, not cleaned: X, Y" in caplog.messages


def test_empty_selection_cleans_nothing(driver):
    driver.clean_devices = []
    driver.do_clean_if_required()
    assert FakeEngine.calls[-1] == ("clean", [])


def test_failed_clean_switches_interactive_off_first(driver, publishing, monkeypatch, caplog):
    double = install(monkeypatch, tm)
    driver.bringup = proxy = double(
        interactive=True,
        orchestrator="m.O",
        testbed_file=None,
        bringup_log_level="info",
        clean_config={},
        bringup_clean_config={},
        debug=False,
    )
    proxy.__enter__()
    order = []
    monkeypatch.setattr(tm.TidyrigMain, "generate_task_email_reports", lambda self: order.append(proxy.interactive))
    FakeEngine.error = RuntimeError("device B broke")
    with caplog.at_level(logging.INFO), pytest.raises(RuntimeError, match="device B broke"):
        driver.do_clean_if_required()
    assert order == [False] and ("interactive", False) in proxy.events
    assert publishing.names()[-1] == "stop_watchpane" and driver.reporter.stopped is not None
    assert caplog.records[-1].getMessage() == "Clean finished!"


def test_interrupted_clean_writes_the_report_and_stops_the_viewer(driver, publishing, caplog):
    FakeEngine.error = KeyboardInterrupt()
    with caplog.at_level(logging.INFO), pytest.raises(KeyboardInterrupt):
        driver.do_clean_if_required()
    assert publishing.names() == ["start_watchpane", "stop_watchpane"]
    assert driver.reporter.stopped is not None
    assert "Clean finished!" not in caplog.messages


class Broken(Exception):
    pass


def fail_engine_construction(driver, monkeypatch):
    def from_cleandefs(*cleandefs, debug_, reporter):
        raise Broken("no engine")

    monkeypatch.setattr(FakeEngine, "from_cleandefs", staticmethod(from_cleandefs))


def fail_opening_line(driver, monkeypatch):
    class Logger:
        def info(self, text):
            raise Broken("no log")

    monkeypatch.setattr(tm, "logger", Logger())


def fail_report_texts(driver, monkeypatch):
    def generate(self):
        raise Broken("no texts")

    monkeypatch.setattr(tm.TidyrigMain, "generate_task_email_reports", generate)


def fail_reporter_stop(driver, monkeypatch):
    def stop():
        raise Broken("no report")

    monkeypatch.setattr(driver.reporter, "stop", stop)


@pytest.mark.parametrize(
    "breaks, clean_error",
    [
        (fail_engine_construction, None),
        (fail_opening_line, None),
        (fail_report_texts, None),
        (fail_report_texts, RuntimeError("clean broke")),
        (fail_reporter_stop, None),
        (fail_reporter_stop, RuntimeError("clean broke")),
        (fail_reporter_stop, KeyboardInterrupt()),
    ],
)
def test_viewer_is_stopped_on_every_way_out(driver, publishing, monkeypatch, unraisable, breaks, clean_error):
    """Whatever fails once the viewer runs, it is stopped (once) before the
    phase is left: it must not run through teardown and publishing."""
    breaks(driver, monkeypatch)
    FakeEngine.error = clean_error
    with pytest.raises((Broken, KeyboardInterrupt, RuntimeError)):
        driver.do_clean_if_required()
    assert publishing.names().count("stop_watchpane") == 1
    assert publishing.names()[-1] == "stop_watchpane"


def nothing_else_fails(driver, monkeypatch):
    pass


@pytest.mark.parametrize(
    "breaks, clean_error, leaves, reported",
    [
        # the engine cannot be built
        (fail_engine_construction, None, Broken, [OSError]),
        # a closing step fails after a failed clean: its error leaves in the
        # clean's place, as the closing steps' errors do
        (fail_report_texts, RuntimeError("clean broke"), Broken, [OSError]),
        # an interrupted clean whose report cannot be written either
        (fail_reporter_stop, KeyboardInterrupt(), KeyboardInterrupt, [Broken, OSError]),
        # the stop is the last closing step itself: its error leaves
        (nothing_else_fails, RuntimeError("clean broke"), OSError, []),
    ],
)
def test_failed_stop_yields_under_a_guard_and_closing_errors_replace_a_failed_clean(
    driver, publishing, monkeypatch, unraisable, breaks, clean_error, leaves, reported
):
    """A stop that fails while an error the closing steps do not handle
    leaves the phase (the engine's construction, Control-C: the viewer's and
    the report's guards) is reported as unraisable, with that error as its
    context, and does not replace it. After a failed clean the closing steps
    run as the statements of an `except` block: the error of one, the
    viewer's stop included, leaves in the clean's place, with the clean's
    error as its context."""
    breaks(driver, monkeypatch)
    FakeEngine.error = clean_error
    publishing.fail["stop_watchpane"] = OSError("viewer stop broke")
    with pytest.raises(leaves) as left:
        driver.do_clean_if_required()
    assert [type(error) for error in unraisable] == reported
    assert all(error.__context__ is left.value for error in unraisable)
    if isinstance(clean_error, RuntimeError):
        assert left.value.__context__ is clean_error
    assert publishing.names().count("stop_watchpane") == 1


class KeysAndItems:
    """A mapping by Python's rule for `**`: keys() and [], no iteration."""

    def keys(self):
        return ["A"]

    def __getitem__(self, key):
        return {"image": "a.bin"}


class KeysFail:
    def keys(self):
        raise AttributeError("keys broke")

    def __getitem__(self, key):
        return {}


@pytest.mark.parametrize(
    "devices, error",
    [
        ({b"A": {}}, "keywords must be strings"),
        ({1: {}}, "keywords must be strings"),
        (["A"], "argument after ** must be a mapping, not list"),
        (b"", "argument after ** must be a mapping, not bytes"),
        (b"A", "argument after ** must be a mapping, not bytes"),
        (range(1), "argument after ** must be a mapping, not range"),
        (KeysFail(), "argument after ** must be a mapping, not KeysFail"),
        (KeysAndItems(), None),
    ],
    ids=["bytes key", "int key", "list", "empty bytes", "bytes", "range", "keys() fails", "keys() and []"],
)
def test_device_settings_are_keywords_by_pythons_rule(driver, publishing, devices, error):
    """The devices' settings go to the engine as `**devices` does in Python:
    any object with keys() and [] is a mapping, nothing else is, and every
    key is a `str`."""
    driver.cleaninfo["devices"] = devices
    if error is None:
        driver.do_clean_if_required()
        assert FakeEngine.calls[0] == ("update_testbed", driver.testbed, {"A": {"image": "a.bin"}})
        return
    with pytest.raises(TypeError) as raised:
        driver.do_clean_if_required()
    assert str(raised.value) == error
    assert FakeEngine.calls == [] and publishing.calls == []


class NamedByFile(type):
    """Its classes say their names hold a lone surrogate (a byte of a file
    that is not UTF-8); the error names the type as Python does, by the name
    the interpreter holds."""

    @property
    def __name__(cls):
        return "Section\udcff"


@pytest.mark.parametrize(
    "devices, named",
    [
        pytest.param(None, "NoneType", id="None"),
        pytest.param(NamedByFile("Section", (list,), {})(), "Section", id="class name with a lone surrogate"),
    ],
)
def test_early_error_skips_the_closing_steps(driver, publishing, caplog, devices, named):
    driver.cleaninfo["devices"] = devices
    with caplog.at_level(logging.INFO), pytest.raises(TypeError) as raised:
        driver.do_clean_if_required()
    assert str(raised.value) == "argument after ** must be a mapping, not " + named
    assert "Clean finished!" not in caplog.messages and publishing.calls == []


# --- the real engine -----------------------------------------------------


@pytest.fixture
def real_run(argv, publishing, lab, tmp_path):
    """`real_run(clean_yaml)`: a clean-only run through the real engine."""
    drivers = []

    def run(clean_text, *extra):
        (lab / "clean.yaml").write_text(clean_text)
        argv(
            "tidyrig",
            "-clean_file",
            str(lab / "clean.yaml"),
            "-testbed_file",
            str(lab / "testbed.yaml"),
            "-runinfo_dir",
            str(tmp_path / "runs"),
            "-no_mail",
            *extra,
        )
        drivers.append(tm.TidyrigMain(commandline=True))
        return drivers[-1], drivers[-1].run()

    return run


def results(driver):
    return {task.name: str(task.result) for task in driver.reporter.details().tasks}


def test_real_clean_passes(real_run, publishing):
    driver, status = real_run(
        "cleaners:\n  Noop:\n    class: lab_noop.Noop\n    devices: [A, B, C]\ndevices: {A: {}, B: {}, C: {}}\n"
    )
    assert status == 0 and results(driver) == {"A": "passed", "B": "passed", "C": "passed"}


def test_real_clean_failure_names_the_device(real_run, publishing):
    driver, status = real_run(
        "cleaners:\n  Noop:\n    class: lab_noop.Noop\n    devices: [A, C]\n"
        "  Broken:\n    class: lab_noop.Broken\n    devices: [B]\ndevices: {A: {}, B: {}, C: {}}\n"
    )
    assert status == 1
    assert results(driver) == {"A": "passed", "B": "failed", "C": "passed"}
    (text,) = [args[1] for name, args in publishing.calls if name == "send_detailed_clean_email_report_to_user"] or [
        None
    ]
    assert text is None  # -no_mail
    with open(os.path.join(driver.runinfo_dir, "Tidyrig.log")) as stream:
        log = stream.read()
    assert "Clean failed on device(s): B" in log


def test_worker_that_dies_without_outcome_is_failed(real_run, lab):
    (lab / "lab_killer.py").write_text(
        "import os, signal\nfrom vantu.tidyrig.bases import BaseCleaner\n"
        "class Killer(BaseCleaner):\n    def clean(self, device):\n        os.kill(os.getpid(), signal.SIGKILL)\n"
    )
    driver, status = real_run(
        "cleaners:\n  Noop:\n    class: lab_noop.Noop\n    devices: [A]\n"
        "  Killer:\n    class: lab_killer.Killer\n    devices: [B]\ndevices: {A: {}, B: {}}\n",
        "-clean_devices",
        "A",
        "B",
    )
    assert status == 1 and results(driver) == {"A": "passed", "B": "failed"}


def test_interrupt_stops_every_worker(lab, publishing, monkeypatch):
    from vantu.tidyrig.engine import TidyrigEngine
    from vantu.tidyrig.reporter import TidyrigReporter
    from vantu.topology import loader

    (lab / "lab_slow.py").write_text(
        "import time\nfrom vantu.tidyrig.bases import BaseCleaner\n"
        "class Slow(BaseCleaner):\n    def clean(self, device):\n        time.sleep(60)\n"
    )
    testbed = loader.load(str(lab / "testbed.yaml"))
    engine = TidyrigEngine.from_cleandefs(
        {"class": "lab_slow.Slow", "devices": ["A", "B", "C"]}, reporter=TidyrigReporter(directory=str(lab / "r"))
    )

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 0.5)
    try:
        with pytest.raises(KeyboardInterrupt):
            engine.clean_testbed(testbed)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # the autouse guard fails the test if a worker is left


def test_device_without_cleaner_fails_and_is_reported(lab):
    from vantu.tidyrig.engine import TidyrigEngine
    from vantu.tidyrig.reporter import TidyrigReporter
    from vantu.topology import loader

    testbed = loader.load(str(lab / "testbed.yaml"))
    reporter = TidyrigReporter(directory=str(lab / "r"))
    engine = TidyrigEngine.from_cleandefs({"class": "lab_noop.Noop", "devices": ["A"]}, reporter=reporter)
    with pytest.raises(CleanFailed) as failed:
        engine.clean(devices=[[testbed.devices["A"], testbed.devices["B"]]])
    assert set(failed.value.failures) == {"B"} and engine.results == {"A": "passed", "B": "failed"}
    assert {task.name: str(task.result) for task in reporter.details().tasks} == {"A": "passed", "B": "failed"}


def test_engine_used_alone_loads_the_bases_in_order(fresh, lab):
    fresh(
        f"""
        import sys
        sys.path.insert(0, {str(lab)!r})
        from vantu.tidyrig.engine import TidyrigEngine
        from vantu.topology import loader
        testbed = loader.load({str(lab / "testbed.yaml")!r})
        engine = TidyrigEngine.from_cleandefs({{"class": "lab_noop.Noop", "devices": ["A", "B"]}})
        assert engine.clean(devices=[[testbed.devices["A"], testbed.devices["B"]]]) == {{"A": "passed", "B": "passed"}}
        """,
        env=child_env(),
    )


def test_more_devices_than_free_descriptors(fresh, tmp_path):
    """With a descriptor limit below the number of devices the clean still
    completes, every outcome reported: the workers run in batches."""
    names = ["D%03d" % i for i in range(150)]
    (tmp_path / "many_noop.py").write_text(
        "from vantu.tidyrig.bases import BaseCleaner\n"
        "class Noop(BaseCleaner):\n    def clean(self, device):\n        pass\n"
    )
    fresh(
        f"""
        import resource, sys
        sys.path.insert(0, {str(tmp_path)!r})
        resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))
        from vantu.tidyrig.engine import TidyrigEngine
        from vantu.topology.base import Device, Testbed
        names = {names!r}
        testbed = Testbed(name="many", devices={{n: Device(n) for n in names}})
        engine = TidyrigEngine.from_cleandefs({{"class": "many_noop.Noop", "devices": names}})
        results = engine.clean_testbed(testbed)
        assert sorted(results) == names and set(results.values()) == {{"passed"}}, results
        """,
        env=child_env(),
    )


def test_worker_past_the_time_limit_is_stopped_and_failed(lab, monkeypatch):
    from vantu.tidyrig.engine import TidyrigEngine
    from vantu.topology import loader

    (lab / "lab_stuck.py").write_text(
        "import time\nfrom vantu.tidyrig.bases import BaseCleaner\n"
        "class Stuck(BaseCleaner):\n    def clean(self, device):\n        time.sleep(120)\n"
    )
    monkeypatch.setenv("VANTU_CLEAN_TIMEOUT_SEC", "1")
    testbed = loader.load(str(lab / "testbed.yaml"))
    engine = TidyrigEngine.from_cleandefs(
        {"class": "lab_noop.Noop", "devices": ["A"]}, {"class": "lab_stuck.Stuck", "devices": ["B"]}
    )
    with pytest.raises(CleanFailed) as failed:
        engine.clean(devices=[[testbed.devices["A"], testbed.devices["B"]]])
    assert list(failed.value.failures) == ["B"]
    assert "Clean of device B did not end within the clean time limit of 1.0 seconds" in failed.value.failures["B"]
    assert engine.results == {"A": "passed", "B": "failed"}
