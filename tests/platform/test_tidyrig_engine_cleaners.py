"""Which cleaner of the clean engine cleans which device, with real forked
workers: the first definition that names a device cleans it and the others
are not run on it, also when the first fails it (real runs in
tests/tidyrig_main/test_shared_devices.py check the rest of the rule)."""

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


def test_a_device_the_first_cleaner_fails_is_not_given_to_the_next(lab):
    testbed = Testbed(name="tb", devices={name: Device(name) for name in ("A", "B", "C")})
    first = definition(lab, "First", ["A", "B"], fails=["B"])
    engine = TidyrigEngine.from_cleandefs(first, definition(lab, "Second", ["B", "C"]))
    with pytest.raises(CleanFailed) as failed:
        engine.clean_testbed(testbed)
    assert sorted(failed.value.failures) == ["B"]
    assert sorted(os.listdir(lab / "marks")) == ["First-A", "First-B", "Second-C"]
    assert dict(engine.results) == {"A": "passed", "B": "failed", "C": "passed"}
