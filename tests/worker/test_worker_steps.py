"""TidyrigSteps: every step started through it records where it was started."""

import _thread
import itertools
import sys

import pytest

from vantu.tidyrig.worker import TidyrigSteps
from vantu.trialkit import Step, Steps, StepSource

WAIT_SEC = 60


@pytest.fixture
def steps():
    return TidyrigSteps(parent="owner")


def test_both_given_are_kept(steps):
    step = steps.start("load image", file_="given.py", line=7)
    assert type(step) is Step
    assert step.source == StepSource(name="given.py", location=7)


@pytest.mark.parametrize(
    "given",
    [
        {},
        {"file_": "given.py"},  # one given: both come from the call site
        {"line": 7},
        {"file_": None, "line": None},
    ],
)
def test_position_of_the_calling_code(steps, given):
    step, line = steps.start("load image", **given), sys._getframe().f_lineno
    assert step.source == StepSource(name=__file__, location=line)


def test_position_is_that_of_the_direct_caller(steps):
    def helper():
        return steps.start("inner"), sys._getframe().f_lineno

    step, line = helper()
    assert (step.source.name, step.source.location) == (__file__, line)


def test_no_calling_code_gives_an_empty_source(steps):
    # A thread that calls start straight from C has no calling code at all.
    done = _thread.allocate_lock()
    done.acquire()
    started = []
    work = itertools.chain(map(steps.start, ["from C"]), map(lambda _: done.release(), [None]))
    _thread.start_new_thread(started.extend, (work,))
    assert done.acquire(timeout=WAIT_SEC)
    step = started[0]
    assert type(step) is Step and step.name == "from C"
    assert step.source == StepSource(name=None, location=None)


@pytest.fixture
def base_calls(monkeypatch):
    calls = []
    returned = Step("made by the base", 1)

    def start(self, *args, **kwargs):
        calls.append((args, list(kwargs.items())))
        return returned

    monkeypatch.setattr(Steps, "start", start)
    return calls, returned


@pytest.mark.parametrize(
    "args, kwargs, passed",
    [
        (("name",), {"continue_": True, "file_": "f.py", "line": 3}, [("continue_", True)]),
        (("a", "b"), {"description": "d", "continue_": False}, [("description", "d"), ("continue_", False)]),
        ((), {"name": "n", "line": 3}, [("name", "n")]),
    ],
)
def test_arguments_reach_the_base_unchanged(base_calls, args, kwargs, passed):
    calls, returned = base_calls
    step = TidyrigSteps().start(*args, **kwargs)
    assert step is returned
    assert calls == [(args, passed)]


def test_base_error_propagates(steps):
    with pytest.raises(TypeError):
        steps.start("x", bogus=1)
    assert len(steps) == 0


def test_source_error_propagates_after_the_step_started(monkeypatch, steps):
    import vantu.tidyrig.worker as worker_mod

    def broken_source(**kwargs):
        raise ValueError("no source")

    monkeypatch.setattr(worker_mod, "StepSource", broken_source)
    with pytest.raises(ValueError, match="no source"):
        steps.start("x")
    assert len(steps) == 1
