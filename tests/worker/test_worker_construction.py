"""TidyrigWorker built in the tool process: members, the device reporter and
uid, the keywords prepared for the cleaner, the process base and `result`.
Nothing here starts a child."""

import multiprocessing

import pytest

import vantu.tidyrig.worker  # noqa: F401  (loads the broker before bases)
from vantu.tidyrig.bases import BaseCleaner
from vantu.tidyrig.reporter import TidyrigDeviceReporter, TidyrigReporter
from vantu.topology import Device
from vantu.trialkit import Failed, Passed, TestableId


class DeviceOnly(BaseCleaner):
    def clean(self, device):
        pass


class WithSteps(BaseCleaner):
    def clean(self, device, steps):
        pass


class WithReporter(BaseCleaner):
    def clean(self, device, reporter=None):
        pass


class WithBoth(BaseCleaner):
    def clean(self, device, reporter, steps, **kwargs):
        pass


class NamesByKeywordOnly(BaseCleaner):
    # keyword-only names are not in the argument description's `args`
    def clean(self, device, *, steps=None, reporter=None):
        pass


@pytest.fixture
def make(worker_mod, run_reporter):
    def make(cleaner=None, device=None, reporter=run_reporter, **kwargs):
        return worker_mod.TidyrigWorker(
            cleaner or DeviceOnly(), device or Device("R1"), reporter, "clean.log", "the queue", 600, **kwargs
        )

    return make


def test_members_in_order_and_process_base(worker_mod, make):
    cleaner, device = DeviceOnly(), Device("R1")
    w = make(cleaner, device)
    assert list(vars(w))[:10] == [
        "cleaner",
        "device",
        "uid",
        "reporter",
        "logfile",
        "_queue",
        "timeout",
        "_debug",
        "__result__",
        "cleaner_kwargs",
    ]
    assert (w.cleaner, w.device, w.logfile, w._queue, w.timeout, w._debug, w.__result__) == (
        cleaner,
        device,
        "clean.log",
        "the queue",
        600,
        False,
        None,
    )
    assert isinstance(w, multiprocessing.get_context("fork").Process)
    assert not w.is_alive() and w.exitcode is None
    # the base got the target and its keywords, and nothing else
    assert w._target == cleaner.clean
    assert w._args == ()
    assert w._kwargs == {"device": device}
    assert w.name.startswith("TidyrigWorker-")


def test_arguments_by_keyword(worker_mod):
    w = worker_mod.TidyrigWorker(
        cleaner=DeviceOnly(), device=Device("R2"), reporter=None, logfile="l", queue="q", timeout=5, debug_=True
    )
    assert (w.device.name, w.logfile, w._queue, w.timeout, w._debug) == ("R2", "l", "q", 5, True)


@pytest.mark.parametrize(
    "cleaner_cls, names",
    [
        (DeviceOnly, ["device"]),
        (BaseCleaner, ["device"]),
        (WithSteps, ["device", "steps"]),
        (WithReporter, ["device", "reporter"]),
        (WithBoth, ["device", "steps", "reporter"]),
        (NamesByKeywordOnly, ["device"]),
    ],
)
def test_cleaner_keywords(worker_mod, make, cleaner_cls, names):
    device = Device("R1")
    w = make(cleaner_cls(), device)
    assert list(w.cleaner_kwargs) == names
    assert w._kwargs == w.cleaner_kwargs
    assert w.cleaner_kwargs["device"] is device
    if "steps" in names:
        steps = w.cleaner_kwargs["steps"]
        assert type(steps) is worker_mod.TidyrigSteps
        assert steps.parent is w
    if "reporter" in names:
        # the worker's own device reporter, never the run reporter
        assert w.cleaner_kwargs["reporter"] is w.reporter


def test_one_step_container_per_worker(make):
    a, b = make(WithSteps()), make(WithSteps())
    assert a.cleaner_kwargs["steps"] is not b.cleaner_kwargs["steps"]
    assert b.cleaner_kwargs["steps"].parent is b


class NoPlugin:
    pass


class NoSignature(BaseCleaner):
    # the argument description cannot read a built-in without a signature
    clean = min


class FailingPlugin:
    @property
    def plugin(self):
        raise RuntimeError("plugin lookup broke")


@pytest.mark.parametrize(
    "reporter, uid_text",
    [
        (TidyrigReporter(), "Tidyrig.R1"),
        (NoPlugin(), "R1"),
        (None, "R1"),
    ],
)
def test_uid_and_device_reporter(make, reporter, uid_text):
    w = make(device=Device("R1"), reporter=reporter)
    assert isinstance(w.uid, TestableId)
    assert str(w.uid) == uid_text
    assert w.uid.parent is getattr(reporter, "plugin", None)
    assert type(w.reporter) is TidyrigDeviceReporter
    assert w.reporter.worker is w
    assert w.reporter.parent is reporter
    # the device reporter saw the uid: it was set before the reporter was made
    assert w.reporter.uid == uid_text


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"reporter": FailingPlugin()}, RuntimeError),  # only a missing `plugin` counts as none
        ({"device": object()}, AttributeError),  # no name
        ({"cleaner": object()}, AttributeError),  # no clean
        # the error of the step that failed, not one of the half-built worker
        ({"cleaner": NoSignature(), "device": Device("")}, TypeError),
    ],
)
def test_construction_errors_propagate(make, kwargs, error):
    with pytest.raises(error):
        make(**kwargs)


def test_an_empty_device_name_names_the_device_reporter(make):
    w = make(device=Device(""))
    assert (w.reporter.name, w.reporter.uid) == ("", "Tidyrig.")


def test_result_property(make):
    w = make()
    assert w.result is Passed
    failed = Failed.clone(reason="why")
    w.result = failed
    assert w.result is failed and w.__result__ is failed
    w.result = "anything"  # stored unchecked
    assert w.result == "anything"
    w.result = None
    assert w.result is Passed


def test_subclass_can_extend_run_and_init(worker_mod, run_reporter):
    class Mine(worker_mod.TidyrigWorker):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.extra = True

    w = Mine(DeviceOnly(), Device("R1"), run_reporter, "l", "q", 1)
    assert w.extra and w.reporter.worker is w and w._target == w.cleaner.clean
