"""Stand-in for the ``tidyrig`` clean engine: builds cleaners from the clean
definitions and cleans each device in its own forked ``TidyrigWorker``.

Every device of a group is cleaned at the same time (one at a time in debug
mode), the groups one after the other.  Outcomes are read from the
engine's queue (a pipe) as they arrive; the engine sleeps only in one selector
over the queue and one pidfd per worker, never in a polling loop.  A pidfd
tells that the worker itself ended: a descriptor the worker's own children
inherit (its sentinel pipe) would stay open as long as they run.  Each
device's outcome reaches the reporter: a worker that ends without handing
one back (killed, crashed, timed out, interrupted) is reported failed.

Past the clean time limit (counted from the start of the whole clean), or
on Control-C (or SIGTERM or a hang-up where the tool takes them as
Control-C), each live worker gets SIGTERM, ``WORKER_STOP_GRACE_SEC`` to
end, then SIGKILL; what its cleaner left running is ended with it (see
``process_tree``). No further worker starts, and each device whose worker
never started gets its record saying why. The stop signals are held while
a worker is forked, so that one sent meanwhile is not lost in an at-fork
hook. A worker the system refuses (a cap on processes) is started again
once the running ones have ended.

The cleaner bases and the worker are imported when first needed (see "Load
order" in docs/architecture.md).
"""

import logging
import multiprocessing
import os
import re
import resource
import select
import selectors
import signal
import time
from multiprocessing.reduction import ForkingPickler

import yaml

from vantu.datastructures import AttrDict
from vantu.results import Errored, Failed, Passed
from vantu.settings import get_setting
from vantu.tidyrig import process_tree
from vantu.utils.dicts import recursive_update

__tidyrig_infra__ = True

__all__ = ["TidyrigEngine", "CleanFailed", "NoCleanerForDevice", "DeviceNameNotText"]

logger = logging.getLogger(__name__)

#: how many devices are cleaned at once at most (setting
#: ``clean_max_parallel``); each running worker holds three descriptors in
#: this process (its sentinel pipe's two ends and its pidfd)
DEFAULT_MAX_PARALLEL = 2000
DESCRIPTORS_PER_WORKER = 3
#: how long a worker asked to end (SIGTERM) may take before it is killed; it
#: ends what its cleaner left running first, which may take
#: ``process_tree.LEFTOVER_GRACE_SEC``
WORKER_STOP_GRACE_SEC = process_tree.LEFTOVER_GRACE_SEC + 1.0
#: how often a worker is looked at where the system gives no pidfd
POLL_INTERVAL_SEC = 0.05
#: the longest single wait: a long clean time limit is waited for in slices,
#: as select takes no more than about 24 days
MAX_WAIT_SLICE_SEC = 3600.0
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
    needed = in_use + DESCRIPTORS_PER_WORKER * wanted + SPARE_DESCRIPTORS
    if soft != resource.RLIM_INFINITY and needed > soft:
        raised = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (raised, hard))
            soft = raised
        except (ValueError, OSError):
            pass
    if soft == resource.RLIM_INFINITY:
        return wanted
    return max(1, min(wanted, (soft - in_use - SPARE_DESCRIPTORS) // DESCRIPTORS_PER_WORKER))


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


#: a surrogate that stands for no byte of a file (those are U+DC80..U+DCFF)
_NOT_A_BYTE = re.compile("[\ud800-\udc7f\udd00-\udfff]")


class DeviceNameNotText(ValueError):
    """A device name holds a surrogate that stands for no byte: no log line,
    report or mail can hold it, so the device is not cleaned, nor any other."""

    def __init__(self, name):
        self.name = name
        shown = _NOT_A_BYTE.sub(lambda found: "\\u%04x" % ord(found.group()), name)
        text = "Cannot clean device '%s': its name holds a lone surrogate, which no log or report can hold"
        ValueError.__init__(self, text % shown)

    def __tidyrig_one_line__(self):
        return str(self)


def refuse_names_not_text(names):
    """Raises ``DeviceNameNotText`` for the first of ``names`` that no log
    line can hold, before any of them is logged or cleaned."""
    for name in names:
        if isinstance(name, str) and _NOT_A_BYTE.search(name):
            raise DeviceNameNotText(name)


class _Outcome(object):
    __slots__ = ("worker", "received", "error", "pid", "exitcode", "stopped")

    def __init__(self, worker):
        self.worker = worker
        self.received = False
        self.error = None
        self.pid = None
        self.exitcode = None
        # why the engine ended the worker: TIME_LIMIT, INTERRUPT, ERROR or none
        self.stopped = None


TIME_LIMIT, INTERRUPT, ERROR, REFUSED = "time limit", "interrupt", "error", "refused"


def _fork_context():
    return multiprocessing.get_context("fork")


class _OutcomeQueue(object):
    """The queue the workers of a batch put their clean outcomes on: a pipe
    whose read end the engine watches, and a lock under which each worker
    writes its whole outcome, so that two written at once do not mix. Once
    the engine has closed its write end after starting the workers, only
    they hold one, and the end of file says that every one has ended."""

    def __init__(self):
        context = _fork_context()
        self.reader, self._writer = context.Pipe(duplex=False)
        self._lock = context.Lock()

    def put(self, outcome):
        """Sends one outcome (in a worker)."""
        data = ForkingPickler.dumps(outcome)
        with self._lock:
            self._writer.send_bytes(data)

    def get(self):
        """The next outcome; EOFError at the end of file."""
        return self.reader.recv()

    def stop_writing(self):
        """Closes this process's write end."""
        self._writer.close()

    def close(self):
        self.reader.close()
        self._writer.close()


class _control_c_held(object):
    """Control-C waits while workers are being ended (main thread only):
    a second one must not leave them running. It is raised afterwards. So
    does SIGTERM where the tool takes it as Control-C (a handler of Python's
    is set for it): it then reaches that handler afterwards."""

    def __enter__(self):
        self.held = []
        self.heard = set()
        try:
            for signum in (signal.SIGINT, signal.SIGTERM):
                previous = signal.getsignal(signum)
                if signum == signal.SIGTERM and not callable(previous):
                    continue  # the default or ignored: not taken as Control-C
                signal.signal(signum, self._hear)
                self.held.append((signum, previous))
        except ValueError:
            pass
        return self

    def _hear(self, signum, frame):
        self.heard.add(signum)

    def __exit__(self, *exc_info):
        for signum, previous in self.held:
            signal.signal(signum, previous if previous is not None else signal.SIG_DFL)
        if signal.SIGTERM in self.heard:
            # also while an error passes: the run must learn it was sent SIGTERM
            signal.raise_signal(signal.SIGTERM)
        if signal.SIGINT in self.heard and exc_info[0] is None:
            raise KeyboardInterrupt
        return False


class TidyrigEngine(object):
    """Cleans devices with the cleaners of the clean definitions.

    A definition is a mapping with ``class`` (a ``BaseCleaner`` subclass or
    its dotted name) and ``devices`` (the names it cleans); its other keys
    reach the cleaner's constructor.  A device is cleaned by the first
    definition that names it; the others that name it are not run on it
    (the run driver names each such device in a warning before the clean).
    """

    def __init__(self, cleaners, debug_=False, reporter=None, timeout=None, max_parallel=DEFAULT_MAX_PARALLEL):
        self.cleaners = list(cleaners)  # (device names, cleaner object)
        self._cleaner_of = {}
        for devices, cleaner in self.cleaners:
            for name in devices:
                self._cleaner_of.setdefault(name, cleaner)
        self.debug = bool(debug_)
        self.reporter = reporter
        self.timeout = timeout
        self.max_parallel = max_parallel
        self.results = AttrDict()
        self._deadline = None
        self._recorded = set()

    # ------------------------------------------------------------------
    # construction

    @classmethod
    def update_testbed(cls, testbed, /, **devices):
        """Merge each device's clean settings into that device's ``clean``
        data (devices the testbed lacks are passed over). Every keyword is a
        device name, ``testbed`` and ``cls`` included."""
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
        from vantu.tidyrig.bases import BaseCleaner
        from vantu.utils.import_utils import import_from_name

        cleaners = []
        for cleandef in cleandefs:
            arguments = dict(cleandef)
            devices = arguments.pop("devices", None) or []
            # one name written as a text, not a list of one
            devices = [devices] if isinstance(devices, str) else devices
            devices = [str(name) for name in devices]
            klass = arguments.get("class")
            if isinstance(klass, str):
                arguments["class"] = import_from_name(klass)
            cleaners.append((devices, BaseCleaner(**arguments)))
        # both settings are read before any worker starts
        return cls(
            cleaners,
            debug_=debug_,
            reporter=reporter,
            timeout=get_setting("clean_timeout_sec"),
            max_parallel=get_setting("clean_max_parallel", DEFAULT_MAX_PARALLEL),
        )

    # ------------------------------------------------------------------
    # cleaning

    def cleaner_for(self, name):
        return self._cleaner_of.get(str(name))

    def clean_testbed(self, testbed):
        """Clean every device of the testbed that a cleaner names, all at
        once."""
        refuse_names_not_text(testbed.devices or {})
        devices = [device for name, device in (testbed.devices or {}).items() if self.cleaner_for(name) is not None]
        skipped = [name for name in testbed.devices or {} if self.cleaner_for(name) is None]
        if skipped:
            logger.info("No cleaner for device(s) %s: not cleaned", ", ".join(skipped))
        return self.clean(devices=[devices])

    def clean(self, devices):
        """Clean the groups of ``devices`` (a list of lists of device
        objects) one after the other; raises ``CleanFailed`` naming every
        device whose clean failed. The clean time limit counts from here
        for every group. Each device gets its record, also one whose clean
        never began (the run interrupted, the time limit reached)."""
        groups = [list(group) for group in devices]
        refuse_names_not_text(device.name for group in groups for device in group)
        self._deadline = None if self.timeout is None else time.monotonic() + self.timeout
        self._recorded = set()
        failures = {}
        try:
            for group in groups:
                failures.update(self._clean_group(group))
        except BaseException as error:
            reason = INTERRUPT if isinstance(error, KeyboardInterrupt) else ERROR
            with _control_c_held():
                for group in groups:
                    for device in group:
                        if device.name not in self._recorded:
                            self._not_started(device, reason)
            raise
        if failures:
            raise CleanFailed(failures)
        return self.results

    def _clean_group(self, group):
        failures = {}
        todo = []
        # two workers on one device at once would race on its console
        seen, repeated = set(), []
        for device in group:
            if device.name in seen:
                if device.name not in repeated:
                    repeated.append(device.name)
                continue
            seen.add(device.name)
            if self.cleaner_for(device.name) is None:
                failures[device.name] = "No cleaner is defined for device %s" % device.name
                self.results[device.name] = "failed"
                logger.error(failures[device.name])
                self._report_unworked(device, failures[device.name])
                self._recorded.add(device.name)
            else:
                todo.append(device)
        for name in repeated:
            logger.warning("Device %s is named more than once in its group: it is cleaned once", name)
        # in debug mode one device at a time: each failing worker opens a debugger
        limit = 1 if self.debug else self.max_parallel
        limit = descriptor_budget(min(limit, len(todo))) if todo else limit
        while todo:
            if self._deadline is not None and time.monotonic() >= self._deadline:
                for device in todo:
                    failures[device.name] = self._not_started(device, TIME_LIMIT)
                break
            batch, todo = todo[:limit], todo[limit:]
            outcome_failures, refused = self._clean_batch(batch)
            failures.update(outcome_failures)
            if refused and len(refused) == len(batch):
                # no worker of its own runs whose end could make room
                failures[refused[0].name] = self._not_started(refused[0], REFUSED)
                refused = refused[1:]
            todo = refused + todo
        return failures

    def _not_started(self, device, reason):
        """Records a device whose worker never started, and returns its
        text."""
        text, result = self._not_started_text(device.name, reason)
        logger.error(text)
        self.results[device.name] = "interrupted" if reason == INTERRUPT else "failed"
        self._report_unworked(device, text, result)
        self._recorded.add(device.name)
        return text

    def _not_started_text(self, name, reason):
        if reason == TIME_LIMIT:
            text = "Clean of device %s was not started: the clean time limit of %s seconds came before its clean began"
            return text % (name, self.timeout), Failed
        if reason == INTERRUPT:
            return "Clean of device %s was not started: the run was interrupted" % name, Errored
        if reason == REFUSED:
            text = (
                "Clean of device %s was not started: the system refused a process for its worker (a cap on the"
                " number of processes was reached); lower clean_max_parallel (now %s) to stay under the cap"
            )
            return text % (name, self.max_parallel), Failed
        return "Clean of device %s was not started: the clean engine stopped after an error" % name, Errored

    def _clean_batch(self, devices):
        """Cleans ``devices`` at once; returns the failures and the devices
        whose worker the system refused (a cap on processes), which were
        not started, nor any after them."""
        from vantu.tidyrig.clean_worker import CleanWorker

        process_tree.prepare()
        queue = _OutcomeQueue()
        logfile = getattr(self.reporter, "logfile", None)
        outcomes = {}
        live = {}
        refused = []
        try:
            with selectors.DefaultSelector() as selector:
                selector.register(queue.reader, selectors.EVENT_READ, None)
                for index, device in enumerate(devices):
                    worker = CleanWorker(
                        self.cleaner_for(device.name),
                        device,
                        self.reporter,
                        logfile,
                        queue,
                        self.timeout,
                        debug_=self.debug,
                    )
                    outcomes[device.name] = _Outcome(worker)
                    try:
                        # a stop signal sent meanwhile lands after the fork, here
                        with process_tree.stop_signals_held():
                            worker.start()
                    except BlockingIOError:
                        del outcomes[device.name]
                        refused = devices[index:]
                        logger.warning(
                            "The system refused a process for the clean worker of device %s: it waits for a"
                            " running clean to end",
                            device.name,
                        )
                        break
                    self._recorded.add(device.name)
                    self._watch(selector, live, worker)
                # Only the workers write: once they have all ended, an outcome
                # cut short by a worker's death reads as the end of the queue.
                queue.stop_writing()
                self._collect(selector, queue, outcomes, live)
        except BaseException as error:
            # an interrupt or an error here must not leave workers running,
            # and each device still gets its record
            reason = INTERRUPT if isinstance(error, KeyboardInterrupt) else ERROR
            with _control_c_held():
                for name, outcome in list(outcomes.items()):
                    worker = outcome.worker
                    if outcome.pid is None and worker.pid is None:
                        # never forked: recorded as not started
                        del outcomes[name]
                        continue
                    self._recorded.add(name)
                    if not outcome.received:
                        outcome.stopped = reason
                    # forked just before the interrupt, not yet watched
                    if outcome.pid is None and worker.pid not in live:
                        live[worker.pid] = (worker, None)
                self._stop(live, outcomes)
                queue.stop_writing()
                self._drain(queue, outcomes)
                self._settle(outcomes)
            raise
        finally:
            queue.close()
        return self._settle(outcomes), refused

    @staticmethod
    def _watch(selector, live, worker):
        """Watches the worker process itself through a pidfd (none on a
        system without them: the worker is then polled)."""
        try:
            pidfd = os.pidfd_open(worker.pid)
        except (AttributeError, OSError):
            pidfd = None
        live[worker.pid] = (worker, pidfd)
        if pidfd is not None:
            selector.register(pidfd, selectors.EVENT_READ, worker)

    def _collect(self, selector, queue, outcomes, live):
        """Read outcomes as they arrive and reap workers as they end. One
        selector holds the queue and every worker's pidfd for the whole
        batch, so each wake-up costs only what became ready."""
        deadline = self._deadline
        polled = any(pidfd is None for _, pidfd in live.values())
        reading = True
        while live:
            remaining = None if deadline is None else min(max(0.0, deadline - time.monotonic()), MAX_WAIT_SLICE_SEC)
            if polled:
                remaining = POLL_INTERVAL_SEC if remaining is None else min(remaining, POLL_INTERVAL_SEC)
            ready = selector.select(remaining)
            if not self._drain(queue, outcomes) and reading:
                # nothing more can come: the last workers are ending
                selector.unregister(queue.reader)
                reading = False
            for key, _ in ready:
                if key.data is not None:
                    selector.unregister(key.fileobj)
                    self._reap(live, key.data.pid, outcomes)
            if polled:
                for pid in [pid for pid, (worker, pidfd) in live.items() if pidfd is None]:
                    if live[pid][0].exitcode is not None:
                        self._reap(live, pid, outcomes)
            if live and deadline is not None and time.monotonic() >= deadline:
                logger.error("Clean timed out after %s seconds; stopping %d worker(s)", self.timeout, len(live))
                for worker, _ in live.values():
                    outcomes[worker.device.name].stopped = TIME_LIMIT
                for _, pidfd in live.values():
                    if pidfd is not None:
                        selector.unregister(pidfd)
                self._stop(live, outcomes)
        # outcomes written just before the last exits
        self._drain(queue, outcomes)

    def _stop(self, live, outcomes):
        """Ends every live worker: SIGTERM (a worker then ends what its
        cleaner left running), ``WORKER_STOP_GRACE_SEC`` to go; a worker
        still there is stopped with everything under it, which is then
        ended (SIGTERM, grace, SIGKILL) and named in a warning, and the
        worker killed. Every worker is reaped."""
        for worker, _ in live.values():
            if worker.exitcode is None:
                worker.terminate()
        deadline = time.monotonic() + WORKER_STOP_GRACE_SEC
        watched = select.poll()
        for _, pidfd in live.values():
            if pidfd is not None:
                watched.register(pidfd, select.POLLIN)
        while live and time.monotonic() < deadline:
            watched.poll(max(0.0, min(deadline - time.monotonic(), POLL_INTERVAL_SEC)) * 1000)
            for pid in [pid for pid, (worker, _) in live.items() if worker.exitcode is not None]:
                pidfd = live[pid][1]
                if pidfd is not None:
                    watched.unregister(pidfd)
                self._reap(live, pid, outcomes)
        if not live:
            return
        stuck = list(live)
        left = {}
        for pid in stuck:
            os.kill(pid, signal.SIGSTOP)
            left[pid] = process_tree.freeze(pid)
        for pid, processes in left.items():
            process_tree.warn_leftovers(live[pid][0].device.name, processes)
        # the stopped workers stay the parents of what they adopted, so
        # their trees can still be walked while their processes end
        process_tree.end([p for processes in left.values() for p in processes], roots=stuck)
        for pid in stuck:
            os.kill(pid, signal.SIGKILL)
            self._reap(live, pid, outcomes)

    @staticmethod
    def _reap(live, pid, outcomes):
        """Join an ended worker and release its descriptors at once."""
        worker, pidfd = live.pop(pid)
        if pidfd is not None:
            os.close(pidfd)
        worker.join()
        outcome = outcomes[worker.device.name]
        outcome.pid, outcome.exitcode = worker.pid, worker.exitcode
        worker.close()

    @staticmethod
    def _drain(queue, outcomes):
        """Reads the outcomes that have arrived. Returns false at the end of
        the queue (no worker left to write): an outcome that a worker's
        death cut short is then dropped, not waited for."""
        while queue.reader.poll():
            try:
                name, error, clean_data = queue.get()
            except (EOFError, OSError):
                return False
            outcome = outcomes.get(name)
            if outcome is None:
                logger.warning("Clean outcome of unknown device %s ignored", name)
                continue
            outcome.received = True
            outcome.error = error
            if clean_data is not None:
                outcome.worker.device.clean = clean_data
        return True

    def _settle(self, outcomes):
        failures = {}
        for name, outcome in outcomes.items():
            if not outcome.received:
                text, result = self._lost_text(name, outcome)
                logger.error(text)
                self._report_lost(outcome.worker, text, result)
                failures[name] = text
                self.results[name] = "interrupted" if outcome.stopped == INTERRUPT else "failed"
            elif outcome.error is not None:
                failures[name] = getattr(outcome.error, "tb", None) or str(outcome.error)
                self.results[name] = "failed"
                logger.error("Clean of device %s failed", name)
                record = self._record_of(outcome.worker)
                if record and record.get("result") == str(Passed):
                    # the clean passed, its outcome could not be sent
                    self._report_lost(outcome.worker, failures[name])
            else:
                fault = self._record_fault(self._record_of(outcome.worker))
                if fault is None:
                    self.results[name] = "passed"
                    logger.info("Clean of device %s passed", name)
                    continue
                text = fault % name
                self._report_lost(outcome.worker, text)
                if not getattr(outcome.worker.reporter, "saved", True):
                    # a run-info directory out of room: its one line says the
                    # records there are incomplete, the device was cleaned
                    self.results[name] = "passed"
                    logger.info("Clean of device %s passed", name)
                    continue
                # the report says what this line says
                logger.error(text)
                logger.error("Clean of device %s failed", name)
                failures[name] = text
                self.results[name] = "failed"
        return failures

    @staticmethod
    def _record_of(worker):
        """The device's record as its file holds it: none when the file is
        missing, false when the records are not kept in files."""
        reporter = worker.reporter
        if not getattr(reporter, "path", None):
            return False
        if not os.path.exists(reporter.path):
            return None
        try:
            record = reporter.record()
        except (OSError, ValueError, yaml.YAMLError):
            # left unreadable (by the cleaner): it says nothing
            return {}
        return record if isinstance(record, dict) else {}

    @staticmethod
    def _record_fault(record):
        """Why the record of a device whose clean passed does not say so
        (missing, or never finished: a worker that wrote it elsewhere or
        died before its end), as a text for the device's name; none when it
        says passed or the records are not kept in files."""
        if record is False:
            return None
        if record is None:
            return "The clean record of device %s is missing: the device counts as failed"
        if record.get("result") != str(Passed):
            return "The clean record of device %s does not say passed: the device counts as failed"
        return None

    def _lost_text(self, name, outcome):
        """Why a device has no clean outcome, and its result."""
        if outcome.stopped == TIME_LIMIT:
            text = "Clean of device %s did not end within the clean time limit of %s seconds: its worker was stopped"
            return text % (name, self.timeout), Failed
        if outcome.stopped == INTERRUPT:
            return "Clean of device %s was interrupted" % name, Errored
        if outcome.stopped == ERROR:
            return "Clean of device %s was stopped after an error of the clean engine" % name, Errored
        text = "The clean worker of device %s (pid %s) ended without a clean outcome (exit code %s)"
        return text % (name, outcome.pid, outcome.exitcode), Failed

    def _report_unworked(self, device, text, result=Failed):
        """A device no worker was started for still gets its record."""
        if self.reporter is None:
            return
        from vantu.tidyrig.reporter import TidyrigDeviceReporter

        stand_in = AttrDict(device=device, uid=device.name, result=result.clone(reason=text))
        reporter = TidyrigDeviceReporter(stand_in, parent=self.reporter)
        reporter.start()
        reporter.add_detail(detail=text)
        reporter.stop()

    @staticmethod
    def _report_lost(worker, text, result=Failed):
        """Record the failure in the device's report from this process: the
        worker never got to report it."""
        worker.result = result.clone(reason=text)
        reporter = worker.reporter
        reporter.start()
        reporter.add_detail(detail=text)
        reporter.stop()
