"""Cleaners whose clean returns something instead of running, as users
write them by mistake: the worker's and the mini-clean's tests both check
that such a clean fails its device. A body that does run marks the device
(clean["ran"]), so a test sees that it did not."""

import asyncio
import concurrent.futures
import threading

import vantu.tidyrig.topology_broker  # noqa: F401  (loads bases in its order)
from vantu.tidyrig.bases import BaseCleaner, BringUpWorkerBase


class Awaits(BaseCleaner):
    async def clean(self, device):
        device.clean["ran"] = True


class Yields(BaseCleaner):
    def clean(self, device):
        device.clean["ran"] = True
        yield


class AwaitsAndYields(BaseCleaner):
    async def clean(self, device):
        device.clean["ran"] = True
        yield


class ReturnsAnIterator(BaseCleaner):
    def clean(self, device):
        device.clean["ran"] = True
        return iter([1])


async def work(device):
    device.clean["ran"] = True


# Loops of their own, which nothing keeps (nor runs): what the clean left on
# them goes when the clean has failed, and would say so if it were left
# pending. (asyncio.gather with no current loop is deprecated from Python
# 3.12 on.)
class ReturnsAGathering(BaseCleaner):
    def clean(self, device):
        asyncio.set_event_loop(asyncio.new_event_loop())
        gathering = asyncio.gather(work(device), work(device))
        asyncio.set_event_loop(None)
        return gathering


class ReturnsATask(BaseCleaner):
    def clean(self, device):
        return asyncio.new_event_loop().create_task(work(device))


class ReturnsAFuture(BaseCleaner):
    def clean(self, device):
        return asyncio.new_event_loop().create_future()


class Awaitable:
    def __init__(self, device):
        self.device = device

    def __await__(self):
        self.device.clean["ran"] = True
        yield


class ReturnsAnAwaitable(BaseCleaner):
    def clean(self, device):
        return Awaitable(device)


class ReturnsACompiledCoroutine(BaseCleaner):
    def clean(self, device):
        return BringUpWorkerBase._launch_topology(self)


def broken():
    raise RuntimeError("the executor's work broke")


# Futures of concurrent.futures: no __await__, and their work runs (or
# dies) elsewhere; one still pending when the clean returns never counts.
class ReturnsAConcurrentFuture(BaseCleaner):
    def clean(self, device):
        return concurrent.futures.Future()


# Leaving the executor's `with` waits for its work: the future is done.
class ReturnsAFinishedFuture(BaseCleaner):
    def push(self, device):
        device.clean["ran"] = True

    def clean(self, device):
        with concurrent.futures.ThreadPoolExecutor() as pool:
            return pool.submit(self.push, device)


class ReturnsAnExecutorsFuture(BaseCleaner):
    def clean(self, device):
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            return pool.submit(broken)


class ReturnsALoopThreadsFuture(BaseCleaner):
    def clean(self, device):
        loop = asyncio.new_event_loop()
        threading.Thread(target=loop.run_forever, daemon=True).start()
        return asyncio.run_coroutine_threadsafe(asyncio.sleep(3600), loop)
