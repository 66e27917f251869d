"""The clean in a real forked child: the clean outcome on a real queue of the
fork context, the device report, the log lines, interrupts, debug mode, and
outcomes that cannot be pickled."""

import gc
import logging
import multiprocessing
import multiprocessing.queues
import os
import subprocess
import sys
import threading
import warnings
from multiprocessing.reduction import ForkingPickler

import pytest
from never_run_cleaners import (
    Awaits,
    AwaitsAndYields,
    ReturnsACompiledCoroutine,
    ReturnsAConcurrentFuture,
    ReturnsAFinishedFuture,
    ReturnsAFuture,
    ReturnsAGathering,
    ReturnsALoopThreadsFuture,
    ReturnsAnAwaitable,
    ReturnsAnExecutorsFuture,
    ReturnsAnIterator,
    ReturnsATask,
    Yields,
)

import vantu.tidyrig.worker  # noqa: F401  (loads the broker before bases)
from vantu.tidyrig.bases import BaseCleaner
from vantu.tidyrig.exceptions import CleanExceptionWithTraceback, OriginalErrorText
from vantu.tidyrig.reporter import TidyrigDeviceReporter
from vantu.topology import Device
from vantu.trialkit import Failed, Passed

FORK = multiprocessing.get_context("fork")
WAIT_SEC = 60


class Records(logging.Handler):
    """Keeps the messages of a logger's records."""

    def __init__(self, name):
        logging.Handler.__init__(self, logging.DEBUG)
        self.lines = []
        logging.getLogger(name).addHandler(self)

    def emit(self, record):
        self.lines.append(record.getMessage())


def failure_text(cleaner_name, device_text, pid):
    return "Caught error while attempting to clean device:\n  cleaner = %s\n   device = %s\n      pid = %d\n\n" % (
        cleaner_name,
        device_text,
        pid,
    )


class Passing(BaseCleaner):
    def clean(self, device):
        device.clean["cleaned"] = True
        return "ignored"


class Renaming(BaseCleaner):
    def clean(self, device):
        device.name = "R1-renamed"


class Raising(BaseCleaner):
    """Raises `error` (a ValueError by default) after touching the clean data."""

    def clean(self, device):
        device.clean["touched"] = "before the error"
        raise getattr(self, "error", ValueError("boom"))


class LockedError(Exception):
    """An error the queue cannot pickle as it is."""

    def __init__(self, text):
        super().__init__(text)
        self.lock = threading.Lock()


class LeavesLock(BaseCleaner):
    """Leaves data in device.clean that cannot be pickled; fails if `fail`."""

    def clean(self, device):
        device.clean["session"] = threading.Lock()
        if self.fail:
            raise ValueError("boom")


# --- the clean outcome -------------------------------------------------------


@pytest.mark.parametrize(
    "cleaner, name, clean",
    [
        (Passing(), "R1", {"image": "a.bin", "cleaned": True}),
        (BaseCleaner(), "R1", {"image": "a.bin"}),
        (Renaming(), "R1-renamed", {"image": "a.bin"}),  # the name is read after the clean
    ],
)
def test_passing_clean(run_clean, device_report, worker_log, cleaner, name, clean):
    device = Device("R1", clean={"image": "a.bin"})
    w, outcome = run_clean(cleaner, device)
    assert outcome == (name, None, clean)
    assert w.exitcode == 0
    task = device_report()
    assert str(task.result) == "passed"
    assert task.sections[0].details == []
    cls = type(cleaner).__name__
    assert worker_log() == [
        "INFO Starting to clean device 'R1' using '%s'" % cls,
        "INFO Finished cleaning device '%s' using '%s'." % (name, cls),
    ]


def test_failed_clean(run_clean, device_report, worker_log):
    device = Device("R1", clean={"image": "a.bin"}, type="router")
    w, outcome = run_clean(Raising(), device)
    name, err, clean = outcome
    assert name == "R1"
    assert isinstance(err, CleanExceptionWithTraceback)
    assert err.device_name == "R1"
    assert type(err.error) is ValueError and str(err.error) == "boom"
    # the traceback is that of the error, down to the cleaner's raise
    assert err.tb.startswith("Traceback (most recent call last):\n")
    assert 'raise getattr(self, "error", ValueError("boom"))' in err.tb
    assert err.tb.endswith("\nValueError: boom\n")
    # changes made before the failure come back
    assert clean == {"image": "a.bin", "touched": "before the error"}
    assert w.exitcode == 0

    task = device_report()
    assert task.sections[0].details == [failure_text("Raising", "Device R1, type router", w.pid) + err.tb]
    assert str(task.result) == "failed"
    # the error is neither logged nor raised again
    assert worker_log() == [
        "INFO Starting to clean device 'R1' using 'Raising'",
        "INFO Finished cleaning device 'R1' using 'Raising'.",
    ]
    # what the child set stays in the child
    assert w.result is Passed and not hasattr(w, "err")
    assert device.clean == {"image": "a.bin"}


def test_failed_result_in_the_child(worker_mod, run_clean):
    probe = FORK.Queue()

    class Probe(worker_mod.TidyrigWorker):
        def run(self):
            super().run()
            probe.put((self.result, self.err.tb))

    w, outcome = run_clean(Raising(), Device("R1"), worker_class=Probe)
    result, tb = probe.get(timeout=WAIT_SEC)
    assert result == Failed
    assert result.reason == failure_text("Raising", "Device R1", w.pid)
    assert result.data == tb == outcome[1].tb


@pytest.mark.parametrize(
    "cleaner_cls, returned",
    [
        (Awaits, "a coroutine"),
        (Yields, "a generator"),
        (AwaitsAndYields, "an async generator"),
        # a coroutine of the core's making
        (ReturnsACompiledCoroutine, "a coroutine"),
        # anything else to await: nothing ever would
        (ReturnsAGathering, "an awaitable"),
        (ReturnsATask, "an awaitable"),
        (ReturnsAFuture, "an awaitable"),
        (ReturnsAnAwaitable, "an awaitable"),
        # any other result is ignored
        (ReturnsAnIterator, None),
    ],
)
def test_clean_whose_body_never_ran_fails(worker_mod, run_clean, device_report, cleaner_cls, returned):
    probe = FORK.Queue()

    class Watching(worker_mod.TidyrigWorker):
        """Keeps what the child warns and asyncio reports (a coroutine never
        awaited, a task destroyed while pending) until what the clean left
        has gone; an unclosed loop of the clean's own is not the runner's."""

        def run(self):
            records = Records("asyncio")
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                super().run()
                gc.collect()
            probe.put([str(w.message) for w in caught if w.category is not ResourceWarning] + records.lines)

    w, (name, err, clean) = run_clean(cleaner_cls(), Device("R1"), worker_class=Watching)
    assert w.exitcode == 0
    assert probe.get(timeout=WAIT_SEC) == []
    if returned is None:
        assert (err, clean, str(device_report().result)) == (None, {"ran": True}, "passed")
        return
    text = "Cleaner '%s' did not clean device 'R1': its clean returned %s instead of running"
    assert (type(err.error), str(err.error)) == (TypeError, text % (cleaner_cls.__name__, returned))
    assert err.tb.endswith("TypeError: %s\n" % (text % (cleaner_cls.__name__, returned)))
    assert clean == {}
    task = device_report()
    assert str(task.result) == "failed"
    assert task.sections[0].details == [failure_text(cleaner_cls.__name__, "Device R1", w.pid) + err.tb]


NEVER_RAN = "Cleaner '%s' did not clean device 'R1': its clean returned an awaitable instead of running"


@pytest.mark.parametrize(
    "cleaner_cls, error",
    [
        # done when the clean returned: its outcome is the clean's
        (ReturnsAFinishedFuture, None),
        (ReturnsAnExecutorsFuture, (RuntimeError, "the executor's work broke")),
        # still pending: its work is none of the clean's
        (ReturnsAConcurrentFuture, (TypeError, NEVER_RAN % "ReturnsAConcurrentFuture")),
        (ReturnsALoopThreadsFuture, (TypeError, NEVER_RAN % "ReturnsALoopThreadsFuture")),
    ],
    ids=["done", "done-raised", "pending", "pending-in-a-loop-thread"],
)
def test_concurrent_future_counts_only_when_done(run_clean, device_report, cleaner_cls, error):
    w, (name, err, clean) = run_clean(cleaner_cls(), Device("R1"))
    assert w.exitcode == 0
    if error is None:
        assert (err, clean, str(device_report().result)) == (None, {"ran": True}, "passed")
        return
    assert (type(err.error), str(err.error)) == error
    assert err.tb.endswith("%s: %s\n" % (error[0].__name__, error[1]))
    assert str(device_report().result) == "failed"


@pytest.mark.each_queue
def test_error_the_queue_cannot_pickle_travels_as_its_wrapper(run_clean):
    # the wrapper makes itself transferable: the outcome is sent as it is
    w, outcome = run_clean(Raising(error=LockedError("locked")), Device("R1"))
    name, err, clean = outcome
    assert isinstance(err.error, OriginalErrorText)
    assert err.tb.endswith("LockedError: locked\n")
    assert clean == {"touched": "before the error"}


@pytest.mark.each_queue
@pytest.mark.parametrize("fail", [False, True])
def test_outcome_that_cannot_be_pickled_is_replaced(run_clean, device_report, worker_log, fail):
    w, outcome = run_clean(LeavesLock(fail=fail), Device("R1"))
    name, err, clean = outcome
    assert (name, clean) == ("R1", None)
    assert isinstance(err, CleanExceptionWithTraceback)
    assert err.device_name == "R1"
    assert type(err.error) is RuntimeError
    reason = "TypeError: cannot pickle '_thread.lock' object"
    assert str(err.error) == "Could not send the clean outcome of device 'R1': " + reason
    # the pickling error is the cause, and shows in the traceback text
    assert reason + "\n\nThe above exception was the direct cause" in err.tb
    assert w.exitcode == 0
    assert worker_log()[-1] == "INFO Finished cleaning device 'R1' using 'LeavesLock'."
    assert str(device_report().result) == ("failed" if fail else "passed")


class TwoArgumentError(Exception):
    """Pickles, but unpickling calls it with its one message argument."""

    def __init__(self, code, text):
        super().__init__(text)
        self.code = code


class LeavesUnloadable(BaseCleaner):
    """Leaves in device.clean data that pickles but cannot be unpickled."""

    def clean(self, device):
        device.clean["last_error"] = TwoArgumentError(5, "link down")
        if self.fail:
            raise ValueError("boom")


@pytest.mark.each_queue
@pytest.mark.parametrize("fail", [False, True])
def test_outcome_that_cannot_be_unpickled_is_replaced(run_clean, device_report, fail):
    w, outcome = run_clean(LeavesUnloadable(fail=fail), Device("R1"))
    name, err, clean = outcome
    assert (name, clean) == ("R1", None)
    assert err.device_name == "R1"
    assert type(err.error) is RuntimeError
    assert str(err.error).startswith("Could not send the clean outcome of device 'R1': TypeError: ")
    assert "missing 1 required positional argument: 'text'" in str(err.error)
    assert w.exitcode == 0
    assert str(device_report().result) == ("failed" if fail else "passed")


@pytest.mark.each_queue
def test_run_in_the_owning_process_leaves_the_queue_open(worker_mod, run_reporter, outcome_queue):
    # Inline runs, one device after the other, on the caller's own queue:
    # each outcome arrives and the queue stays usable.
    for name in ("R1", "R2"):
        worker = worker_mod.TidyrigWorker(Passing(), Device(name), run_reporter, "l", outcome_queue, 1)
        worker.run()
        assert outcome_queue.get(timeout=WAIT_SEC) == (name, None, {"cleaned": True})
    outcome_queue.put("still open")
    assert outcome_queue.get(timeout=WAIT_SEC) == "still open"


class QueueOnlyHandle:
    """Plain pickling refuses it; the queue's own pickler knows how to send it."""

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return type(other) is QueueOnlyHandle and other.value == self.value

    def __reduce__(self):
        raise TypeError("only the queue can send this")


ForkingPickler.register(QueueOnlyHandle, lambda handle: (QueueOnlyHandle, (handle.value,)))


class LeavesHandle(BaseCleaner):
    def clean(self, device):
        device.clean["handle"] = QueueOnlyHandle(7)


@pytest.mark.each_queue
def test_outcome_the_queue_can_send_is_sent_as_it_is(run_clean):
    _, outcome = run_clean(LeavesHandle(), Device("R1"))
    assert outcome == ("R1", None, {"handle": QueueOnlyHandle(7)})


class CountsPickling:
    """Notes in `path` each time it is pickled and each time it is read back."""

    def __init__(self, path):
        self.path = path

    def __eq__(self, other):
        return type(other) is CountsPickling and other.path == self.path

    def __reduce__(self):
        with open(self.path, "a") as fh:
            fh.write("pickled\n")
        return (loaded, (self.path,))


def loaded(path):
    with open(path, "a") as fh:
        fh.write("loaded\n")
    return CountsPickling(path)


class LeavesCounter(BaseCleaner):
    def clean(self, device):
        device.clean["counter"] = CountsPickling(self.path)


@pytest.mark.each_queue
def test_outcome_is_pickled_once(run_clean, tmp_path):
    # read back in the child to check it, and once more by whoever reads the queue
    path = str(tmp_path / "pickling.txt")
    _, outcome = run_clean(LeavesCounter(path=path), Device("R1"))
    assert outcome == ("R1", None, {"counter": CountsPickling(path)})
    with open(path) as fh:
        assert sorted(fh.read().split()) == ["loaded", "loaded", "pickled"]


class EndsProcessAtStop(TidyrigDeviceReporter):
    def stop(self):
        os._exit(7)


@pytest.mark.each_queue
def test_outcome_is_flushed_before_the_child_goes_on(worker_mod, run_clean, monkeypatch):
    # A child that ends abruptly right after putting its outcome must not
    # lose it in the queue's feeder thread.
    monkeypatch.setattr(worker_mod, "TidyrigDeviceReporter", EndsProcessAtStop)
    w, outcome = run_clean(Passing(), Device("R1"))
    assert outcome == ("R1", None, {"cleaned": True})
    assert w.exitcode == 7


def test_queue_without_flush_methods(worker_mod, run_reporter):
    q = FORK.SimpleQueue()  # writes at once; has no join_thread
    w = worker_mod.TidyrigWorker(Passing(), Device("R1"), run_reporter, "l", q, 1)
    w.start()
    w.join(WAIT_SEC)
    assert w.exitcode == 0
    assert q.get() == ("R1", None, {"cleaned": True})


class FlushFailing(multiprocessing.queues.SimpleQueue):
    """A queue whose flush member fails when it is looked up."""

    @property
    def join_thread(self):
        raise RuntimeError("join_thread broke")


def test_a_failing_flush_member_of_the_queue_ends_the_child(worker_mod, run_reporter):
    q = FlushFailing(ctx=FORK)
    w = worker_mod.TidyrigWorker(Passing(), Device("R1"), run_reporter, "l", q, 1)
    w.start()
    w.join(WAIT_SEC)
    assert w.exitcode == 1  # the error left run()
    assert not q.empty() and q.get() == ("R1", None, {"cleaned": True})


@pytest.mark.parametrize(
    "error, exitcode",
    [
        (KeyboardInterrupt(), 1),
        (SystemExit(3), 3),
    ],
)
def test_interrupt_leaves_no_outcome(run_clean, device_report, worker_log, error, exitcode):
    w, _ = run_clean(Raising(error=error), Device("R1"), expect_outcome=False)
    assert w.exitcode == exitcode
    assert worker_log() == ["INFO Starting to clean device 'R1' using 'Raising'"]
    task = device_report()
    assert task.sections[0].details == []
    assert str(task.result) == "errored"  # started, never stopped


class ForksAHelper(BaseCleaner):
    """Forks a helper that runs `helper` (returns, raises or exits), waits
    for it and keeps its exit status in the clean data."""

    def clean(self, device):
        pid = os.fork()
        if pid == 0:
            self.helper()
            return  # the helper's copy of the clean returns
        _, status = os.waitpid(pid, 0)
        device.clean["helper"] = os.waitstatus_to_exitcode(status)


def helper_raises():
    raise RuntimeError("helper broke")


def helper_exits(code):
    return lambda: sys.exit(code)


FORKED_COPY = "ERROR Process %d, forked by the clean of device 'R1', "
STATUS_1 = ": it ends with status 1 and does not report for the device"


@pytest.mark.parametrize(
    "helper, status, line",
    [
        (helper_raises, 1, "left the clean with an error" + STATUS_1),
        (lambda: None, 1, "returned from the clean" + STATUS_1),
        # a helper that asks for its exit gets it, as a forked process would
        (helper_exits(None), 0, None),
        (helper_exits(7), 7, None),
        (helper_exits("a text is no status"), 1, "left the clean with an error" + STATUS_1),
    ],
    ids=["raises", "returns", "exit", "exit-7", "exit-text"],
)
def test_a_forked_copy_of_the_worker_never_reports_for_the_device(
    run_clean, device_report, worker_log, outcome_queue, helper, status, line
):
    w, outcome = run_clean(ForksAHelper(helper=helper), Device("R1"))
    # the worker's own outcome, and no other
    assert outcome == ("R1", None, {"helper": status})
    assert outcome_queue.empty()
    assert w.exitcode == 0
    assert str(device_report().result) == "passed"
    told = [entry for entry in worker_log() if entry.startswith("ERROR")]
    if line is None:
        assert told == []
        return
    ((pid, text),) = [(int(e.split()[2].rstrip(",")), e) for e in told]
    assert pid != w.pid
    assert text == FORKED_COPY % pid + line
    if helper is helper_raises:
        assert "RuntimeError: helper broke" in worker_log()


class ReporterFailingIn(TidyrigDeviceReporter):
    """A device reporter whose operation named `failing` raises."""

    failing = None

    def _maybe_fail(self, operation):
        if operation == self.failing:
            raise RuntimeError("reporter %s broke" % operation)

    def start(self):
        self._maybe_fail("start")
        super().start()

    def add_detail(self, detail=None):
        self._maybe_fail("add_detail")
        super().add_detail(detail=detail)

    def stop(self):
        self._maybe_fail("stop")
        super().stop()


START = "INFO Starting to clean device 'R1' using '%s'"
FINISH = "INFO Finished cleaning device 'R1' using '%s'."


@pytest.mark.parametrize(
    "failing, cleaner_cls, outcome, lines",
    [
        # before the clean: the cleaner never runs, nothing is sent
        ("start", Passing, None, [START]),
        # while a failed clean is handled: nothing is sent, no finish line
        ("add_detail", Raising, None, [START]),
        # after the outcome was put: it arrives, the finish line too
        ("stop", Passing, ("R1", None, {"cleaned": True}), [START, FINISH]),
    ],
)
def test_error_outside_the_clean_ends_the_child(
    worker_mod, run_clean, worker_log, monkeypatch, failing, cleaner_cls, outcome, lines
):
    reporter_cls = type("Reporter", (ReporterFailingIn,), {"failing": failing})
    monkeypatch.setattr(worker_mod, "TidyrigDeviceReporter", reporter_cls)
    w, got = run_clean(cleaner_cls(), Device("R1"), expect_outcome=outcome is not None)
    assert got == outcome
    assert w.exitcode == 1  # the error left run()
    assert worker_log() == [line % cleaner_cls.__name__ for line in lines]


# --- what the cleaner receives -------------------------------------------------


def describe(device, steps, reporter, run_reporter_dir):
    """Records in device.clean what clean() received (in the child)."""
    got = {}
    if steps is not None:
        worker = steps.parent
        got["steps"] = (
            type(steps).__name__,
            type(worker).__name__,
            worker.cleaner_kwargs.get("steps") is steps,
            worker.device is device,
        )
        line = sys._getframe().f_lineno + 1
        step = steps.start("first step")
        got["source"] = (step.source.name == __file__, step.source.location == line, step.index)
    if reporter is not None:
        got["reporter"] = (
            type(reporter).__name__,
            reporter.worker.device is device,
            reporter.parent.directory == run_reporter_dir,
            steps is None or steps.parent.reporter is reporter,
        )
    device.clean.update(got)


class DeviceOnly(BaseCleaner):
    def clean(self, device):
        describe(device, None, None, self.run_dir)


class WithSteps(BaseCleaner):
    def clean(self, device, steps):
        describe(device, steps, None, self.run_dir)


class WithReporter(BaseCleaner):
    def clean(self, device, reporter):
        describe(device, None, reporter, self.run_dir)


class WithBoth(BaseCleaner):
    def clean(self, device, steps=None, reporter=None):
        describe(device, steps, reporter, self.run_dir)


STEPS = ("TidyrigSteps", "TidyrigWorker", True, True)
SOURCE = (True, True, 1)
REPORTER = ("TidyrigDeviceReporter", True, True, True)


@pytest.mark.parametrize(
    "cleaner_cls, received",
    [
        (DeviceOnly, {}),
        (WithSteps, {"steps": STEPS, "source": SOURCE}),
        (WithReporter, {"reporter": REPORTER}),
        (WithBoth, {"steps": STEPS, "source": SOURCE, "reporter": REPORTER}),
    ],
)
def test_clean_receives(run_clean, run_reporter, cleaner_cls, received):
    _, outcome = run_clean(cleaner_cls(run_dir=run_reporter.directory), Device("R1"))
    assert outcome == ("R1", None, received)


# --- debug mode --------------------------------------------------------------------


class FakePdb:
    @staticmethod
    def post_mortem(tb):
        # marks the failing frame's device, so the outcome shows the debugger
        # ran on the error's traceback before the outcome was put
        while tb.tb_next:
            tb = tb.tb_next
        tb.tb_frame.f_locals["device"].clean["post_mortem_in"] = tb.tb_frame.f_code.co_name


class FakeStdin:
    """Stands for the reopened standard input; `terminal` says what its
    isatty() answers."""

    terminal = True

    def __init__(self, *args, **kwargs):
        self.opened_with = (args, kwargs)

    def isatty(self):
        return self.terminal


class Inspecting(BaseCleaner):
    def clean(self, device):
        device.clean["stdin"] = getattr(sys.stdin, "opened_with", None)
        if self.fail:
            raise ValueError("boom")


REOPENED = (("/dev/stdin",), {})
NO_TERMINAL = "WARNING Not entering the post-mortem debugger for device 'R1': standard input is not a terminal"


@pytest.mark.parametrize(
    "debug_, fail, terminal, clean",
    [
        (True, True, True, {"stdin": REOPENED, "post_mortem_in": "clean"}),
        (True, False, True, {"stdin": REOPENED}),
        (1, True, True, {"stdin": REOPENED, "post_mortem_in": "clean"}),
        (True, True, False, {"stdin": REOPENED}),  # no debugger without a terminal
        (False, True, True, {"stdin": None}),
        (False, False, True, {"stdin": None}),
    ],
)
def test_debug_mode(worker_mod, run_clean, worker_log, monkeypatch, debug_, fail, terminal, clean):
    monkeypatch.setattr(worker_mod, "pdb", FakePdb)
    monkeypatch.setattr(worker_mod, "open", type("Stdin", (FakeStdin,), {"terminal": terminal}), raising=False)
    _, outcome = run_clean(Inspecting(fail=fail), Device("R1"), debug_=debug_)
    assert outcome[2] == clean
    assert (outcome[1] is not None) == fail
    assert (NO_TERMINAL in worker_log()) == (debug_ and fail and not terminal)


def test_clean_that_never_ran_has_no_traceback_for_the_debugger(worker_mod, run_clean, monkeypatch):
    monkeypatch.setattr(worker_mod, "pdb", FakePdb)
    monkeypatch.setattr(worker_mod, "open", FakeStdin, raising=False)
    _, (_, err, clean) = run_clean(Awaits(), Device("R1"), debug_=True)
    assert type(err.error) is TypeError and clean == {}


# A tool process whose standard input is closed or not a terminal, in debug
# mode, with the real debugger: the failed clean's outcome must arrive.
DEBUG_WITHOUT_TERMINAL = """
import logging, multiprocessing, os, queue, sys
if sys.argv[1] == "closed":
    # as if started with standard input closed: the queue's pipe takes fd 0
    os.close(0)
    sys.stdin = None
logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s")
import vantu.tidyrig.worker as worker_mod
from vantu.tidyrig.bases import BaseCleaner
from vantu.tidyrig.reporter import TidyrigReporter
from vantu.topology import Device

class Failing(BaseCleaner):
    def clean(self, device):
        raise ValueError("boom")

q = multiprocessing.get_context("fork").Queue()
if sys.argv[1] == "closed":
    assert os.readlink("/proc/self/fd/0").startswith("pipe:")
w = worker_mod.TidyrigWorker(Failing(), Device("R1"), TidyrigReporter(directory=sys.argv[2]), "l", q, 60, True)
w.start()
try:
    name, err, _ = q.get(timeout=15)
    print("outcome", name, type(err.error).__name__)
except queue.Empty:
    print("no outcome")
finally:
    w.join(5)
    if w.is_alive():
        w.kill()
        w.join()
"""


@pytest.mark.parametrize("stdin", ["closed", "devnull"])
def test_debug_mode_without_a_terminal_sends_the_outcome(fresh, tmp_path, stdin):
    proc = fresh(DEBUG_WITHOUT_TERMINAL, args=(stdin, str(tmp_path)), stdin=subprocess.DEVNULL)
    assert proc.stdout == "outcome R1 ValueError\n"
    assert NO_TERMINAL in proc.stderr.splitlines()
