"""Which cleaner of the clean engine cleans which device, with real forked
workers: the first definition that names a device cleans it and the others
are not run on it, even one that would fail it (the rule the run driver's
warning on a device named twice states)."""

import os
import sys

import pytest

from vantu.tidyrig.engine import CleanFailed, TidyrigEngine
from vantu.topology.base import Device, Testbed

CLEANERS = """
import os
from vantu.tidyrig.bases import BaseCleaner

class Marks(BaseCleaner):
    fails = ()

    def clean(self, device):
        open(os.path.join(self.marks, "%s-%s" % (self.label, device.name)), "w").close()
        if device.name in self.fails:
            raise RuntimeError("%s cannot clean %s" % (self.label, device.name))
"""


@pytest.fixture
def lab(tmp_path, monkeypatch):
    (tmp_path / "lab_engine_marks.py").write_text(CLEANERS)
    (tmp_path / "marks").mkdir()
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delenv("VANTU_CLEAN_TIMEOUT_SEC", raising=False)
    yield tmp_path
    sys.modules.pop("lab_engine_marks", None)


def definition(lab, label, devices, fails=()):
    return {
        "class": "lab_engine_marks.Marks",
        "label": label,
        "devices": devices,
        "fails": list(fails),
        "marks": str(lab / "marks"),
    }


ROWS = [
    (
        "second-would-fail-the-shared-device",
        [("First", ["A", "B"], []), ("Second", ["B", "C"], ["B"])],
        ["First-A", "First-B", "Second-C"],
        {"A": "passed", "B": "passed", "C": "passed"},
    ),
    (
        "first-fails-the-shared-device",
        [("First", ["A", "B"], ["B"]), ("Second", ["B", "C"], [])],
        ["First-A", "First-B", "Second-C"],
        {"A": "passed", "B": "failed", "C": "passed"},
    ),
    (
        "one-name-as-text-after-a-list",
        [("First", ["C", "A"], []), ("Second", "A", ["A"])],
        ["First-A", "First-C"],
        {"A": "passed", "C": "passed"},
    ),
]


@pytest.mark.parametrize("definitions, marks, results", [row[1:] for row in ROWS], ids=[row[0] for row in ROWS])
def test_first_cleaner_that_names_a_device_cleans_it(lab, definitions, marks, results):
    testbed = Testbed(name="tb", devices={name: Device(name) for name in ("A", "B", "C")})
    engine = TidyrigEngine.from_cleandefs(*(definition(lab, *row) for row in definitions))
    try:
        engine.clean_testbed(testbed)
    except CleanFailed as failed:
        assert sorted(failed.failures) == sorted(name for name, result in results.items() if result == "failed")
    assert sorted(os.listdir(lab / "marks")) == marks
    assert dict(engine.results) == results
