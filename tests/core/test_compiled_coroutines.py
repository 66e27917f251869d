"""Coroutine functions with C++ bodies act as `async def` ones where event
loops, tasks and tools look at them."""

import asyncio
import collections.abc
import inspect

import pytest


@pytest.fixture(scope="module")
def hook():
    import vantu.tidyrig.topology_broker  # noqa: F401  (loads bases in its order)
    from vantu.tidyrig.bases import BringUpWorkerBase

    return BringUpWorkerBase._launch_topology


def test_the_function_and_its_coroutines_are_known_as_such(hook):
    assert inspect.iscoroutinefunction(hook) and asyncio.iscoroutinefunction(hook)
    coroutine = hook(object())
    try:
        assert isinstance(coroutine, collections.abc.Coroutine)
        assert asyncio.iscoroutine(coroutine) and inspect.isawaitable(coroutine)
        assert (coroutine.__name__, coroutine.__qualname__) == (
            "_launch_topology",
            "BringUpWorkerBase._launch_topology",
        )
    finally:
        coroutine.close()


def test_a_task_runs_it_and_keeps_its_error(hook):
    async def main():
        task = asyncio.ensure_future(hook(object()))
        await asyncio.wait([task])
        return task

    task = asyncio.run(main())
    assert type(task.exception()) is NotImplementedError


def test_a_task_cancelled_before_its_first_step_is_cancelled(hook):
    async def main():
        task = asyncio.ensure_future(hook(object()))
        task.cancel()
        await asyncio.wait([task])
        return task

    assert asyncio.run(main()).cancelled()


def test_protocol_errors(hook):
    coroutine = hook(object())
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coroutine.send(1)
    with pytest.raises(NotImplementedError):
        coroutine.send(None)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        next(coroutine)
    thrown = hook(object())
    with pytest.raises(KeyError, match="given"):
        thrown.throw(KeyError, "given")
