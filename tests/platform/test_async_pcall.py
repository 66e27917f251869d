"""Tests of the parallel call stand-in (vantu.async_.pcall), with real forked
children."""

import multiprocessing
import os
import threading

import pytest

from vantu import async_
from vantu.async_ import PcallError, PcallTimeoutError, pcall

#: generous safety limit for waits inside children; never reached when the
#: code works
SAFETY_SEC = 60


def report_pid(device):
    return {"device": device, "pid": os.getpid(), "ppid": os.getppid()}


class Cleaner:
    def __init__(self, name):
        self.name = name

    def clean(self, device, steps=None):
        return "%s cleaned %s" % (self.name, device)


def test_each_target_runs_in_its_own_forked_child_with_its_own_item():
    results = pcall(targets=[report_pid, report_pid, report_pid], timeout=SAFETY_SEC, device=["R1", "R2", "R3"])
    assert [result["device"] for result in results] == ["R1", "R2", "R3"]
    pids = {result["pid"] for result in results}
    assert len(pids) == 3 and os.getpid() not in pids
    assert {result["ppid"] for result in results} == {os.getpid()}


def test_bound_methods_and_several_keywords():
    cleaners = [Cleaner("a"), Cleaner("b")]
    results = pcall(
        [cleaner.clean for cleaner in cleaners], timeout=SAFETY_SEC, device=("R1", "R2"), steps=[None, None]
    )
    assert results == ["a cleaned R1", "b cleaned R2"]


def test_children_run_at_the_same_time():
    # every child waits at a barrier for all the others: it can only pass when
    # all of them run together
    barrier = multiprocessing.get_context("fork").Barrier(4)

    def meet(device):
        return barrier.wait(SAFETY_SEC) is not None

    assert pcall([meet] * 4, timeout=SAFETY_SEC * 2, device=range(4)) == [True] * 4


def fails_for_r2(device):
    if device == "R2":
        raise RuntimeError("R2 stuck in rommon")
    return device


def test_a_failed_target_makes_pcall_raise_after_all_children_ended():
    with pytest.raises(PcallError) as caught:
        pcall([fails_for_r2] * 3, timeout=SAFETY_SEC, device=["R1", "R2", "R3"])
    error = caught.value
    assert not isinstance(error, PcallTimeoutError)
    assert list(error.errors) == [1]
    assert "R2 stuck in rommon" in error.errors[1] and "fails_for_r2" in error.errors[1]
    assert "R2 stuck in rommon" in str(error)


def dies(device):
    os._exit(3)


def test_a_child_that_dies_without_a_result_is_a_failure():
    with pytest.raises(PcallError) as caught:
        pcall([report_pid, dies], timeout=SAFETY_SEC, device=["R1", "R2"])
    assert list(caught.value.errors) == [1]
    assert "exit code 3" in caught.value.errors[1]


def test_children_still_running_at_the_limit_are_terminated(tmp_path):
    def hang(device):
        (tmp_path / device).write_text(str(os.getpid()))
        threading.Event().wait()  # never set

    def quick(device):
        return device

    with pytest.raises(PcallTimeoutError) as caught:
        pcall([quick, hang], timeout=2, device=["R1", "R2"])
    assert caught.value.pending == [1]
    assert isinstance(caught.value, TimeoutError)

    pid = int((tmp_path / "R2").read_text())
    with pytest.raises(ProcessLookupError):  # terminated and reaped
        os.kill(pid, 0)


def test_child_that_ignores_sigterm_is_killed_at_the_limit(tmp_path, monkeypatch):
    import signal

    monkeypatch.setattr(async_, "TERMINATE_GRACE_SEC", 0.2)

    def stubborn(device):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        (tmp_path / device).write_text(str(os.getpid()))
        threading.Event().wait()

    with pytest.raises(PcallTimeoutError):
        pcall([stubborn], timeout=2, device=["R1"])
    with pytest.raises(ProcessLookupError):
        os.kill(int((tmp_path / "R1").read_text()), 0)


def test_unpicklable_result_is_given_as_none():
    def returns_lock(device):
        return threading.Lock()

    assert pcall([returns_lock, report_pid], device=["R1", "R2"])[0] is None


@pytest.mark.parametrize(
    "call",
    [
        lambda: pcall([report_pid, report_pid], device=["R1"]),
        lambda: pcall([report_pid], device=["R1", "R2"]),
        lambda: pcall([report_pid], timeout=-1, device=["R1"]),
    ],
    ids=["too-few-items", "too-many-items", "negative-timeout"],
)
def test_bad_arguments_start_no_child(call, monkeypatch):
    started = []
    monkeypatch.setattr(multiprocessing.get_context("fork").Process, "start", lambda self: started.append(self))
    with pytest.raises(ValueError):
        call()
    assert started == []


def test_no_targets():
    assert pcall([], timeout=1) == []
