"""Stand-in for the ``tidyrig`` clean engine: builds cleaners from the clean
definitions and cleans each device in its own forked ``TidyrigWorker``.

Every device of a group is cleaned at the same time (one at a time in debug
mode), the groups one after the other.  Outcomes are read from the
fork-context queue as they arrive; the engine sleeps only in one selector
over the queue and the workers' process sentinels, never in a polling loop.  Each device's
outcome reaches the reporter: a worker that ends without handing one back
(killed, crashed, timed out) is reported failed.

This module must not load ``vantu.tidyrig.bases`` (nor ``worker``) while it
loads: the tool module loads it before the bring-up proxy module, which has
to load the orchestrator bases itself.
"""

import logging
import multiprocessing
import os
import resource
import selectors
import time

from vantu.datastructures import AttrDict
from vantu.results import Failed
from vantu.settings import get_setting
from vantu.utils.dicts import recursive_update

__tidyrig_infra__ = True

__all__ = ["TidyrigEngine", "CleanFailed", "NoCleanerForDevice"]

logger = logging.getLogger(__name__)

#: how many devices are cleaned at once at most (setting
#: ``clean_max_parallel``); each running worker holds two descriptors in this
#: process
DEFAULT_MAX_PARALLEL = 2000
#: descriptors kept free for everything else of the process (logs, queue,
#: selector, the forks' own pipes)
SPARE_DESCRIPTORS = 64


def descriptor_budget(wanted):
    """How many workers may run at once without running out of file
    descriptors: the soft limit is raised towards the hard one when
    ``wanted`` workers would not fit, and what is free under it counts."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        in_use = len(os.listdir("/proc/self/fd"))
    except OSError:
        in_use = SPARE_DESCRIPTORS
    needed = in_use + 2 * wanted + SPARE_DESCRIPTORS
    if soft != resource.RLIM_INFINITY and needed > soft:
        raised = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (raised, hard))
            soft = raised
        except (ValueError, OSError):
            pass
    if soft == resource.RLIM_INFINITY:
        return wanted
    return max(1, min(wanted, (soft - in_use - SPARE_DESCRIPTORS) // 2))


class CleanFailed(Exception):
    """The clean of one or more devices failed; ``failures`` maps each failed
    device name to its error text."""

    def __init__(self, failures):
        self.failures = dict(failures)
        lines = ["Clean failed on device(s): %s" % ", ".join(sorted(self.failures))]
        for name in sorted(self.failures):
            # the last line of a traceback text names the error
            reason = [line for line in str(self.failures[name]).splitlines() if line.strip()]
            lines.append("  %s: %s" % (name, reason[-1].strip() if reason else "failed"))
        Exception.__init__(self, "\n".join(lines))


class NoCleanerForDevice(Exception):
    """A device to clean is named by no cleaner definition."""


class _Outcome(object):
    __slots__ = ("worker", "received", "error", "pid", "exitcode")

    def __init__(self, worker):
        self.worker = worker
        self.received = False
        self.error = None
        self.pid = None
        self.exitcode = None


def _fork_context():
    return multiprocessing.get_context("fork")


class TidyrigEngine(object):
    """Cleans devices with the cleaners of the clean definitions.

    A definition is a mapping with ``class`` (a ``BaseCleaner`` subclass or
    its dotted name) and ``devices`` (the names it cleans); its other keys
    reach the cleaner's constructor.  A device is cleaned by the first
    definition that names it.
    """

    def __init__(self, cleaners, debug_=False, reporter=None, timeout=None):
        self.cleaners = list(cleaners)  # (device names, cleaner object)
        self._cleaner_of = {}
        for devices, cleaner in self.cleaners:
            for name in devices:
                self._cleaner_of.setdefault(name, cleaner)
        self.debug = bool(debug_)
        self.reporter = reporter
        self.timeout = timeout
        self.results = AttrDict()

    # ------------------------------------------------------------------
    # construction

    @classmethod
    def update_testbed(cls, testbed, **devices):
        """Merge each device's clean settings into that device's ``clean``
        data (devices the testbed lacks are passed over)."""
        testbed_devices = getattr(testbed, "devices", None) or {}
        for name, settings in devices.items():
            device = testbed_devices.get(name)
            if device is None or not settings:
                continue
            if device.clean is None:
                device.clean = {}
            recursive_update(device.clean, settings)

    @classmethod
    def from_cleandefs(cls, *cleandefs, debug_=False, reporter=None):
        """An engine over the cleaners that ``cleandefs`` describe."""
        # imported here: the cleaner bases must not load with this module;
        # the bring-up proxy module loads them, and must load first
        import vantu.tidyrig.topology_broker  # noqa: F401
        from vantu.tidyrig.bases import BaseCleaner
        from vantu.utils.import_utils import import_from_name

        cleaners = []
        for cleandef in cleandefs:
            arguments = dict(cleandef)
            devices = [str(name) for name in arguments.pop("devices", None) or []]
            klass = arguments.get("class")
            if isinstance(klass, str):
                arguments["class"] = import_from_name(klass)
            cleaners.append((devices, BaseCleaner(**arguments)))
        timeout = get_setting("clean_timeout_sec")
        return cls(cleaners, debug_=debug_, reporter=reporter, timeout=float(timeout) if timeout else None)

    # ------------------------------------------------------------------
    # cleaning

    def cleaner_for(self, name):
        return self._cleaner_of.get(str(name))

    def clean_testbed(self, testbed):
        """Clean every device of the testbed that a cleaner names, all at
        once."""
        devices = [device for name, device in (testbed.devices or {}).items() if self.cleaner_for(name) is not None]
        skipped = [name for name in testbed.devices or {} if self.cleaner_for(name) is None]
        if skipped:
            logger.info("No cleaner for device(s) %s: not cleaned", ", ".join(skipped))
        return self.clean(devices=[devices])

    def clean(self, devices):
        """Clean the groups of ``devices`` (a list of lists of device
        objects) one after the other; raises ``CleanFailed`` naming every
        device whose clean failed."""
        failures = {}
        for group in devices:
            failures.update(self._clean_group(list(group)))
        if failures:
            raise CleanFailed(failures)
        return self.results

    def _clean_group(self, group):
        failures = {}
        todo = []
        for device in group:
            if self.cleaner_for(device.name) is None:
                failures[device.name] = "No cleaner is defined for device %s" % device.name
                self.results[device.name] = "failed"
                logger.error(failures[device.name])
                self._report_unworked(device, failures[device.name])
            else:
                todo.append(device)
        # in debug mode one device at a time: each failing worker opens a debugger
        limit = 1 if self.debug else int(get_setting("clean_max_parallel", DEFAULT_MAX_PARALLEL))
        limit = descriptor_budget(min(limit, len(todo))) if todo else limit
        while todo:
            batch, todo = todo[:limit], todo[limit:]
            failures.update(self._clean_batch(batch))
        return failures

    def _clean_batch(self, devices):
        from vantu.tidyrig.worker import TidyrigWorker

        queue = _fork_context().SimpleQueue()
        logfile = getattr(self.reporter, "logfile", None)
        outcomes = {}
        live = {}
        try:
            for device in devices:
                worker = TidyrigWorker(
                    self.cleaner_for(device.name),
                    device,
                    self.reporter,
                    logfile,
                    queue,
                    self.timeout,
                    debug_=self.debug,
                )
                outcomes[device.name] = _Outcome(worker)
                worker.start()
                live[worker.sentinel] = worker
            self._collect(queue, outcomes, live)
        except BaseException:
            # an interrupt or an error here must not leave workers running
            for worker in live.values():
                worker.terminate()
            for worker in live.values():
                worker.join()
            raise
        finally:
            queue.close()
        return self._settle(outcomes)

    def _collect(self, queue, outcomes, live):
        """Read outcomes as they arrive and reap workers as they end. One
        selector holds the queue and every worker's sentinel for the whole
        batch, so each wake-up costs only what became ready."""
        deadline = None if self.timeout is None else time.monotonic() + self.timeout
        with selectors.DefaultSelector() as selector:
            selector.register(queue._reader, selectors.EVENT_READ, None)
            for sentinel, worker in live.items():
                selector.register(sentinel, selectors.EVENT_READ, worker)
            while live:
                remaining = None if deadline is None else max(0.0, deadline - time.monotonic())
                ready = selector.select(remaining)
                if not ready:
                    logger.error("Clean timed out after %s seconds; stopping %d worker(s)", self.timeout, len(live))
                    for worker in live.values():
                        worker.terminate()
                    deadline = None
                    continue
                self._drain(queue, outcomes)
                for key, _ in ready:
                    if key.data is not None:
                        selector.unregister(key.fileobj)
                        self._reap(live.pop(key.fileobj), outcomes)
        # outcomes written just before the last exits
        self._drain(queue, outcomes)

    @staticmethod
    def _reap(worker, outcomes):
        """Join an ended worker and release its descriptors at once."""
        worker.join()
        outcome = outcomes[worker.device.name]
        outcome.pid, outcome.exitcode = worker.pid, worker.exitcode
        worker.close()

    @staticmethod
    def _drain(queue, outcomes):
        while queue._reader.poll():
            name, error, clean_data = queue.get()
            outcome = outcomes.get(name)
            if outcome is None:
                logger.warning("Clean outcome of unknown device %s ignored", name)
                continue
            outcome.received = True
            outcome.error = error
            if clean_data is not None:
                outcome.worker.device.clean = clean_data

    def _settle(self, outcomes):
        failures = {}
        for name, outcome in outcomes.items():
            if not outcome.received:
                text = "The clean worker of device %s (pid %s) ended without a clean outcome (exit code %s)" % (
                    name,
                    outcome.pid,
                    outcome.exitcode,
                )
                logger.error(text)
                self._report_lost(outcome.worker, text)
                failures[name] = text
                self.results[name] = "failed"
            elif outcome.error is not None:
                failures[name] = getattr(outcome.error, "tb", None) or str(outcome.error)
                self.results[name] = "failed"
                logger.error("Clean of device %s failed", name)
            else:
                self.results[name] = "passed"
                logger.info("Clean of device %s passed", name)
        return failures

    def _report_unworked(self, device, text):
        """A device no worker was started for still gets its failed record."""
        if self.reporter is None:
            return
        from vantu.tidyrig.reporter import TidyrigDeviceReporter

        stand_in = AttrDict(device=device, uid=device.name, result=Failed.clone(reason=text))
        reporter = TidyrigDeviceReporter(stand_in, parent=self.reporter)
        reporter.start()
        reporter.add_detail(detail=text)
        reporter.stop()

    @staticmethod
    def _report_lost(worker, text):
        """Record the failure in the device's report from this process: the
        worker never got to report it."""
        worker.result = Failed.clone(reason=text)
        reporter = worker.reporter
        reporter.start()
        reporter.add_detail(detail=text)
        reporter.stop()
