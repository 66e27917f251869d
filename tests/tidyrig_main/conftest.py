"""Helpers for the run driver's tests.

Building a driver changes process-wide state (the argument vector, root
logger handlers and level, the help accumulator, warning switches); the
autouse fixture puts it back after each test.
"""

import logging
import sys
import warnings

import pytest

from vantu.log import managed_handlers
from vantu.log.utils import ExtendableFormatter
from vantu.tidyrig import tidyrig_main as tm

PUBLISHING = (
    "start_watchpane",
    "stop_watchpane",
    "get_results_zipfile_content",
    "generate_archive_file",
    "upload_results_to_resultra_if_required",
    "upload_results_to_arkive",
    "generate_task_email_reports",
    "send_detailed_clean_email_report_to_user",
)


@pytest.fixture(autouse=True)
def process_state(monkeypatch):
    root = logging.getLogger()
    handlers, level = list(root.handlers), root.level
    asyncio_level = logging.getLogger("asyncio").level
    usages, helps = list(ExtendableFormatter.usages), list(ExtendableFormatter.helps)
    tasklog_file = managed_handlers.tasklog.logfile
    filters = {handler: list(handler.filters) for handler in managed_handlers}
    monkeypatch.setattr(sys, "argv", list(sys.argv))
    with warnings.catch_warnings():
        yield
    logging.captureWarnings(False)
    root.handlers[:] = handlers
    root.setLevel(level)
    logging.getLogger("asyncio").setLevel(asyncio_level)
    ExtendableFormatter.usages[:] = usages
    ExtendableFormatter.helps[:] = helps
    for handler, kept in filters.items():
        handler.filters[:] = kept
    if tasklog_file is None:
        managed_handlers.tasklog._close_stream()
        managed_handlers.tasklog._logfile = None


class Publishing:
    """Records the publishing calls of a run; `fail` names calls that raise."""

    def __init__(self):
        self.calls = []
        self.fail = {}
        self.response = None

    def install(self, monkeypatch):
        for name in PUBLISHING:
            monkeypatch.setattr(tm.TidyrigMain, name, self._method(name), raising=False)

    def _method(self, name):
        recorder = self

        def method(driver, *args):
            recorder.calls.append((name, args))
            if name == "start_watchpane":
                driver.watchpane_process = None
            error = recorder.fail.get(name)
            if error is not None:
                raise error
            if name == "upload_results_to_arkive":
                return recorder.response
            return None

        method.__name__ = name
        return method

    def names(self):
        return [name for name, _ in self.calls]


@pytest.fixture
def build():
    """Builds drivers and removes their temporary log directories after the
    test."""
    drivers = []

    def make(**kwargs):
        drivers.append(tm.TidyrigMain(**kwargs))
        return drivers[-1]

    yield make
    for driver in drivers:
        driver.cleanup()


@pytest.fixture
def publishing(monkeypatch):
    """Stands in for the run driver's publishing members."""
    recorder = Publishing()
    recorder.install(monkeypatch)
    return recorder


@pytest.fixture
def argv(monkeypatch):
    """`argv(*words)`: sets the process command line (the command first)."""

    def set_argv(*words):
        monkeypatch.setattr(sys, "argv", list(words))

    return set_argv


@pytest.fixture
def lab(tmp_path):
    """A small testbed and clean file with one no-op cleaner."""
    cleaners = tmp_path / "lab_noop.py"
    cleaners.write_text(
        "from vantu.tidyrig.bases import BaseCleaner\n"
        "class Noop(BaseCleaner):\n"
        "    def clean(self, device):\n"
        "        pass\n"
        "class Broken(BaseCleaner):\n"
        "    def clean(self, device):\n"
        "        raise RuntimeError('broken on ' + device.name)\n"
    )
    testbed = tmp_path / "testbed.yaml"
    testbed.write_text("testbed:\n  name: tb\ndevices:\n  A: {os: iosxe}\n  B: {os: nxos}\n  C: {os: nxos}\n")
    clean = tmp_path / "clean.yaml"
    clean.write_text(
        "cleaners:\n  Noop:\n    class: lab_noop.Noop\n    devices: [A, B, C]\ndevices:\n  A: {}\n  B: {}\n  C: {}\n"
    )
    sys.path.insert(0, str(tmp_path))
    try:
        yield tmp_path
    finally:
        sys.path.remove(str(tmp_path))
        sys.modules.pop("lab_noop", None)
