"""Helpers of the clean worker tests: real forked workers, real queues of the
fork context, the run reporter writing into a temporary directory (device
reporters of forked children write their records there), and the worker's
log lines as the children write them."""

import logging
import multiprocessing
import queue as queue_module

import pytest

FORK = multiprocessing.get_context("fork")
# Only a guard against a hung child; no test measures time.
WAIT_SEC = 60


@pytest.fixture(scope="session")
def worker_mod():
    import vantu.tidyrig.worker as module

    return module


def engine_queue():
    """The clean engine stand-in's own queue (a pipe written in `put`), with
    the bounded `get` and the `empty` of a multiprocessing queue."""
    from vantu.tidyrig.engine import _OutcomeQueue

    class EngineQueue(_OutcomeQueue):
        def get(self, timeout=None):
            if not self.reader.poll(timeout):
                raise queue_module.Empty
            return super().get()

        def empty(self):
            return not self.reader.poll(0)

    return EngineQueue()


# The queues a worker is given: the framework's multiprocessing queue, whose
# feeder thread writes, and the engine stand-in's own. A test of what the
# worker does with its queue (marked `each_queue`) runs on both; the others
# on the framework's.
QUEUES = {"multiprocessing": lambda: FORK.Queue(), "engine": engine_queue}


def pytest_configure(config):
    config.addinivalue_line("markers", "each_queue: run the test on each queue a worker is given")


def pytest_generate_tests(metafunc):
    if metafunc.definition.get_closest_marker("each_queue"):
        metafunc.parametrize("outcome_queue", sorted(QUEUES), indirect=True)


@pytest.fixture
def outcome_queue(request):
    q = QUEUES[getattr(request, "param", "multiprocessing")]()
    yield q
    q.close()


@pytest.fixture
def run_reporter(tmp_path):
    from vantu.tidyrig.reporter import TidyrigReporter

    return TidyrigReporter(directory=str(tmp_path / "runinfo"))


@pytest.fixture
def worker_log(tmp_path):
    """Returns a function giving the lines logged by "vantu.tidyrig.worker"
    (in any process) so far, as "LEVEL message"."""
    path = tmp_path / "worker.log"
    logger = logging.getLogger("vantu.tidyrig.worker")
    handler = logging.FileHandler(str(path))
    handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
    old_level = logger.level
    logger.setLevel(logging.INFO)
    logger.addHandler(handler)
    yield lambda: path.read_text().split("\n")[:-1] if path.exists() else []
    logger.removeHandler(handler)
    handler.close()
    logger.setLevel(old_level)


@pytest.fixture
def run_clean(worker_mod, outcome_queue, run_reporter):
    """run_clean(cleaner, device, ...) starts a worker, waits for its child
    and returns (worker, outcome); outcome is None when the child put none.
    With expect_outcome=False the child is awaited first and the queue must
    then be empty."""

    def run(
        cleaner,
        device,
        *,
        reporter=run_reporter,
        queue=outcome_queue,
        debug_=False,
        worker_class=None,
        expect_outcome=True,
    ):
        cls = worker_class or worker_mod.TidyrigWorker
        worker = cls(cleaner, device, reporter, "clean.log", queue, 600, debug_)
        worker.start()
        outcome = None
        if expect_outcome:
            # Read before joining: a child flushes its outcome before it ends.
            try:
                outcome = queue.get(timeout=WAIT_SEC)
            except queue_module.Empty:
                pass
        worker.join(WAIT_SEC)
        assert not worker.is_alive()
        if not expect_outcome:
            assert queue.empty()
        return worker, outcome

    return run


@pytest.fixture
def device_report(run_reporter):
    """Returns a function giving the record of the one device reporter made
    under run_reporter (as written by the child)."""

    def report():
        (task,) = run_reporter.details().tasks
        return task

    return report
