"""Speed of the C++ bodies against straightforward pure-Python versions of
the same rules, measured side by side in one run (best of 7 rounds each).

    scripts/test        # installs the release build into .venv
    .venv/bin/python bench/core_speed.py

(`PYTHONPATH=platform` would time the development build, which is a Debug
build.)

Cases: the clean-file markup processor (its whole walk over a clean
configuration of 2,000 devices, and its reference handler alone), cleaner
construction through the factory, clean worker construction, and the
per-call cost of a method that does nothing (positional, and with four
keywords). Each Python version is checked to give the same results first.
Prints each time, the ratio C++ / Python and the goal.

The markup cases also measure, in the same rounds, their framework floor:
the work the rules leave to the framework whichever version runs. For the
walk that is the framework's own walk with a handler that makes only the
calls a handler must make (`utils.chainget` on the testbed's raw
configuration, the inherited `match_reference_markup`), with their arguments
and its result recorded beforehand from the Python version; for the handler
alone it is a loop making just those two calls. (The floor handler's
`next()` on the recording is the one thing the floor does beyond them.)
The worker case has one too: a worker class whose constructor makes only
the framework calls a worker's construction must make (the testable id, the
device reporter, the two `getfullargspec` queries, the steps, the process
base's constructor). The "own work" rows compare what is left above the
floor: (C++ - floor) / (Python - floor).
"""

import copy
import gc
import inspect
import multiprocessing
import os
import queue
import sys
import time

import vantu.tidyrig.topology_broker  # noqa: F401  (loads bases in its order)
from vantu.results import Passed, TestableId
from vantu.tidyrig.bases import BaseCleaner
from vantu.tidyrig.loader.markup import TidyrigMarkupProcessor
from vantu.tidyrig.reporter import TidyrigDeviceReporter
from vantu.tidyrig.worker import TidyrigSteps, TidyrigWorker
from vantu.topology.loader.markup import TestbedMarkupProcessor
from vantu.utils import utils
from vantu.utils.yaml.exceptions import MarkupError

# More rounds (TIDYRIG_BENCH_ROUNDS) steady the figures on a busy machine.
ROUNDS = int(os.environ.get("TIDYRIG_BENCH_ROUNDS", "7"))
DEVICES = 2000

# --- pure-Python versions of the same rules ------------------------------------


class PyMarkupProcessor(TestbedMarkupProcessor):
    def __init__(self, *args, testbed=None, **argv):
        super().__init__(*args, **argv)
        self.testbed = testbed

    def p_reference_markup(self, match, data, index, locations=None):
        if not match:
            return None
        path = match.group(2)
        if not (path.startswith("testbed.") and self.testbed and getattr(self.testbed, "raw_config", None)):
            return super().p_reference_markup(match=match, data=data, index=index, locations=locations)
        if path.startswith("testbed.self."):
            if index[0] != "devices":
                raise MarkupError(
                    "Keyword 'self' can only be used within 'devices' section:"
                    + "\nIndex: "
                    + ".".join(index)
                    + "\nMarkup: "
                    + str(match.group(0))
                )
            ".".join(index[:2])  # index items that are not text fail here
            lookup = list(index[:2]) + path[len("testbed.self.") :].split(".")
        else:
            lookup = path.replace("testbed.", "", 1)
        try:
            value = utils.chainget(self.testbed.raw_config, lookup)
        except KeyError as error:
            raise MarkupError(
                "Caught error while processing testbed markups: "
                + "\nIndex: "
                + ".".join(index)
                + "\nMarkup: "
                + str(match.group(0))
                + "\n"
            ) from error
        if not isinstance(value, str):
            value = str(value)
        inner = super().match_reference_markup(value)
        if inner:
            value = value.replace(value[slice(*inner.span(2))], "testbed.{}".format(inner.group(2)))
        return data.replace(data[slice(*match.span(0))], value)


class PyFactory(type):
    def __call__(cls, *args, **kwargs):
        klass = cls
        if "class" in kwargs:
            wanted = kwargs.pop("class")
            if not issubclass(wanted, cls):
                raise TypeError("'%s' is not a subclass of class '%s'" % (wanted, cls))
            klass = wanted
        return type.__call__(klass, *args, **kwargs)


class PyBaseCleaner(metaclass=PyFactory):
    def __init__(self, **kwargs):
        for key, value in kwargs.items():
            setattr(self, key, value)

    def clean(self, device):
        pass


class PyWorker(multiprocessing.get_context("fork").Process):
    def __init__(self, cleaner, device, reporter, logfile, queue, timeout, debug_=False):
        self.cleaner = cleaner
        self.device = device
        self.uid = TestableId(device.name, parent=getattr(reporter, "plugin", None))
        self.reporter = TidyrigDeviceReporter(self, parent=reporter)
        self.logfile = logfile
        self._queue = queue
        self.timeout = timeout
        self._debug = debug_
        self.__result__ = None
        kwargs = {"device": device}
        if "steps" in inspect.getfullargspec(cleaner.clean).args:
            kwargs["steps"] = TidyrigSteps(parent=self)
        if "reporter" in inspect.getfullargspec(cleaner.clean).args:
            kwargs["reporter"] = self.reporter
        self.cleaner_kwargs = kwargs
        super().__init__(target=cleaner.clean, kwargs=kwargs)

    @property
    def result(self):
        return Passed if self.__result__ is None else self.__result__


ForkProcess = multiprocessing.get_context("fork").Process


class FloorWorker(ForkProcess):
    """The calls the rules require of a worker's construction, with their
    arguments made beforehand (the device and uid are set first: the device
    reporter reads them)."""

    def __init__(self, device, uid, clean, reporter):
        self.device = device
        self.uid = uid
        TestableId(device.name, parent=None)
        TidyrigDeviceReporter(self, parent=reporter)
        inspect.getfullargspec(clean)
        inspect.getfullargspec(clean)
        TidyrigSteps(parent=self)
        ForkProcess.__init__(self, target=clean, kwargs={"device": device})


# --- inputs --------------------------------------------------------------------


class Testbed:
    def __init__(self, raw_config):
        self.raw_config = raw_config


def make_configs():
    devices = {}
    for n in range(DEVICES):
        devices["R%d" % n] = {"os": "iosxe", "type": "router", "mgmt": "10.0.%d.%d" % (n // 250, n % 250)}
    raw = {
        "testbed": {"name": "tb", "servers": {"tftp": {"address": "10.1.1.1", "path": "/images"}}},
        "devices": devices,
    }
    clean = {"devices": {}}
    for n in range(DEVICES):
        name = "R%d" % n
        clean["devices"][name] = {
            "images": ["%{testbed.testbed.servers.tftp.path}/" + name + ".bin"],
            "connect": {"via": "%{testbed.self.mgmt}", "os": "%{testbed.self.os}"},
            "tftp": {
                "server": "%{testbed.testbed.servers.tftp.address}",
                "root": "%{testbed.testbed.servers.tftp.path}",
                "names": ["%{testbed.self.type}", "%{testbed.devices." + name + ".os}"],
            },
            "apply": {
                "a": "%{testbed.self.os}-%{testbed.self.type}",
                "b": "%{testbed.testbed.name}:%{testbed.self.mgmt}",
                "c": "%{testbed.devices.R0.mgmt} %{testbed.self.os} %{testbed.testbed.name}",
                "d": "no markup here",
            },
            "reload": "%{testbed.self.os}",
        }
    return raw, clean


class Device:
    def __init__(self, name):
        self.name = name
        self.clean = {}


class Cleaner(BaseCleaner):
    def clean(self, device, steps, reporter):
        pass


class PyCleaner(PyBaseCleaner):
    def clean(self, device, steps, reporter):
        pass


class Reporter:
    plugin = None


# --- timing --------------------------------------------------------------------


def timed(fn):
    gc.collect()
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def side_by_side(*fns):
    """Best of ROUNDS for each, the rounds interleaved so that a change of
    machine load meets all alike."""
    times = [[] for _ in fns]
    for _ in range(ROUNDS):
        for fn, spent in zip(fns, times):
            spent.append(timed(fn))
    return tuple(min(spent) for spent in times)


def best(fn):
    return min(timed(fn) for _ in range(ROUNDS))


def count_calls(processor_class, raw, clean):
    calls = []

    class Counting(processor_class):
        def p_reference_markup(self, match, data, index, locations=None):
            calls.append((match, data, list(index)))
            return super().p_reference_markup(match, data, index, locations)

    Counting(testbed=Testbed(raw)).process(copy.deepcopy(clean), [])
    return calls


class FloorProcessor(TestbedMarkupProcessor):
    """The framework's walk with a handler that makes only the calls the
    rules require of a handler, then answers what was recorded."""

    def __init__(self, raw, script):
        super().__init__()
        self.raw = raw
        self.script = iter(script)

    def p_reference_markup(self, match, data, index, locations=None):
        lookup, value, result = next(self.script)
        utils.chainget(self.raw, lookup)
        self.match_reference_markup(value)
        return result


def record_script(raw, clean):
    """(lookup path, text handed to match_reference_markup, result) of each
    handler call of the Python version's walk, in order."""
    script = []
    chainget = utils.chainget

    def recording(mapping, path):
        value = chainget(mapping, path)
        script.append([path, value if isinstance(value, str) else str(value)])
        return value

    class Recording(PyMarkupProcessor):
        def p_reference_markup(self, match, data, index, locations=None):
            result = super().p_reference_markup(match, data, index, locations)
            script[-1].append(result)
            return result

    utils.chainget = recording
    try:
        processed = Recording(testbed=Testbed(raw)).process(copy.deepcopy(clean), [])
    finally:
        utils.chainget = chainget
    assert all(len(step) == 3 for step in script)
    return [tuple(step) for step in script], processed


def own_work_row(case, ours, theirs, floor, goal=1 / 1.5):
    """The times above the framework floor, named with the floor's share."""
    return (
        "%s: own work (floor %.3g s, %d%% of Python)" % (case, floor, round(100 * floor / theirs)),
        ours - floor,
        theirs - floor,
        goal,
    )


def main():
    raw, clean = make_configs()
    rows = []

    # markup: whole walk
    ours_proc, py_proc = TidyrigMarkupProcessor(testbed=Testbed(raw)), PyMarkupProcessor(testbed=Testbed(raw))
    copies = [copy.deepcopy(clean) for _ in range(3 * ROUNDS + 3)]
    expected = py_proc.process(copies.pop(), [])
    assert ours_proc.process(copies.pop(), []) == expected
    calls = count_calls(TidyrigMarkupProcessor, raw, clean)
    script, recorded = record_script(raw, clean)
    assert len(script) == len(calls) and recorded == expected
    assert FloorProcessor(raw, script).process(copies.pop(), []) == expected
    ours, theirs, floor = side_by_side(
        lambda: ours_proc.process(copies.pop(), []),
        lambda: py_proc.process(copies.pop(), []),
        lambda: FloorProcessor(raw, script).process(copies.pop(), []),
    )
    name = "markup walk, %d devices, %d references" % (DEVICES, len(calls))
    rows.append((name, ours, theirs, 1 / 1.5))
    rows.append(own_work_row("markup walk", ours, theirs, floor))

    # markup: the handler alone
    for match, data, index in calls[:2000]:
        assert ours_proc.p_reference_markup(match, data, index) == py_proc.p_reference_markup(match, data, index)
    floor_calls = [(lookup, value) for lookup, value, _ in script]

    def handler(proc):
        p = proc.p_reference_markup
        for match, data, index in calls:
            p(match, data, index)

    def handler_floor():
        match_reference_markup = py_proc.match_reference_markup
        for lookup, value in floor_calls:
            utils.chainget(raw, lookup)
            match_reference_markup(value)

    ours, theirs, floor = side_by_side(lambda: handler(ours_proc), lambda: handler(py_proc), handler_floor)
    rows.append(("markup handler alone, %d calls" % len(calls), ours, theirs, 1 / 1.5))
    rows.append(own_work_row("markup handler", ours, theirs, floor))

    # factory construction
    definitions = [
        {"class": Cleaner, "name": "c%d" % n, "timeout": n, "retries": 3, "image": "x.bin"} for n in range(10000)
    ]
    py_definitions = [dict(d, **{"class": PyCleaner}) for d in definitions]
    a, b = BaseCleaner(**definitions[0]), PyBaseCleaner(**py_definitions[0])
    assert type(a) is Cleaner and type(b) is PyCleaner and vars(a) == vars(b)

    rows.append(
        (
            "factory: 10,000 cleaners from definitions",
            *side_by_side(
                lambda: [BaseCleaner(**d) for d in definitions], lambda: [PyBaseCleaner(**d) for d in py_definitions]
            ),
            1 / 1.5,
        )
    )

    # worker construction
    q = queue.Queue()
    devices = [Device("R%d" % n) for n in range(2000)]
    cleaner, py_cleaner = Cleaner(), PyCleaner()
    w, pw = (
        TidyrigWorker(cleaner, devices[0], Reporter(), "x.log", q, 60),
        PyWorker(py_cleaner, devices[0], Reporter(), "x.log", q, 60),
    )
    assert sorted(w.cleaner_kwargs) == sorted(pw.cleaner_kwargs) and w.uid == pw.uid and w.result is pw.result
    steps_for = [(d, TestableId(d.name, parent=None)) for d in devices]
    ours, theirs, floor = side_by_side(
        lambda: [TidyrigWorker(cleaner, d, Reporter(), "x.log", q, 60) for d in devices],
        lambda: [PyWorker(py_cleaner, d, Reporter(), "x.log", q, 60) for d in devices],
        lambda: [FloorWorker(d, uid, cleaner.clean, Reporter()) for d, uid in steps_for],
    )
    rows.append(("worker: 2,000 workers", ours, theirs, 1.0))
    rows.append(own_work_row("worker", ours, theirs, floor, 1.0))

    # per-call overhead of a method that does nothing
    n = 200_000
    c, pc = BaseCleaner(), PyBaseCleaner()
    assert c.clean(1) is None and pc.clean(1) is None

    def noop(obj):
        for _ in range(n):
            obj.clean(1)

    def noop_keywords(proc):
        for _ in range(n):
            proc.p_reference_markup(match=None, data="", index=(), locations=None)

    def loop(_):
        for _ in range(n):
            pass

    floor = best(lambda: loop(None))

    def per_call(pair):
        return tuple((t - floor) / n * 1e9 for t in pair)

    rows.append(
        ("no-op method, positional (per call, ns)", *per_call(side_by_side(lambda: noop(c), lambda: noop(pc))), 1.0)
    )
    rows.append(
        (
            "no-op method, 4 keywords (per call, ns)",
            *per_call(side_by_side(lambda: noop_keywords(ours_proc), lambda: noop_keywords(py_proc))),
            1.0,
        )
    )

    print("%-62s %12s %12s %8s %6s" % ("case", "C++", "Python", "ratio", "goal"))
    failed = False
    for name, ours, theirs, goal in rows:
        # A floor above either total means the load changed between the
        # rounds: that ratio says nothing (run again, or with more rounds).
        noisy = ours < 0 or theirs <= 0
        ratio = ours / theirs if theirs else float("nan")
        ok = not noisy and ratio <= goal
        failed |= not ok
        unit = "" if "ns" in name else " s"
        verdict = "NOISY" if noisy else "ok" if ok else "MISSED"
        print(
            "%-62s %10.4g%s %10.4g%s %8.2f %6s %s" % (name, ours, unit, theirs, unit, ratio, "<=%.2f" % goal, verdict)
        )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
