"""Testbed references of a clean file, in real `vantu clean` runs of a copy
of the example lab: a section shared by YAML anchors reads each device's own
values, a reference that names nothing is told in one line whatever it
walked through, and a section of a device the bench lacks is left alone."""

import pytest
from driver_helpers import LAB_DEVICES, lab_copy, run_lab

ARGS = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-no_logdir", "-no_mail"]
SELF_STORE = '"%{testbed.self.custom.store}"'
CLEANER = "cleaners:\n  Restore:\n    class: lab_cleaners.RestoreConfigCleaner\n    devices: [%s]\n"
NAMES_NOTHING = "MarkupError: Caught error while processing testbed markups: \nIndex: devices.R1.store\nMarkup: %s\n"


def clean_file(devices, cleaned=LAB_DEVICES):
    return CLEANER % ", ".join(cleaned) + "devices:\n" + "".join("  %s\n" % line for line in devices)


def own_sections(store=SELF_STORE, names=LAB_DEVICES):
    return ["%s: {store: %s, images: [golden/%s.cfg]}" % (name, store, name) for name in names]


def run_lab_with(tmp_path, clean, r1_custom=None):
    """Runs the lab with the clean file `clean`; `r1_custom` replaces the
    text of R1's `custom` in the testbed. Returns what run_lab does."""
    lab = lab_copy(tmp_path)
    (lab / "clean.yaml").write_text(clean)
    if r1_custom is not None:
        testbed = (lab / "testbed.yaml").read_text()
        testbed = testbed.replace("    custom:\n      store: state/R1\n", "    custom: %s\n" % r1_custom, 1)
        (lab / "testbed.yaml").write_text(testbed)
    return run_lab(lab, ARGS)


ANCHORED = ["R1: &std {store: %s, images: [golden/R1.cfg]}" % SELF_STORE] + [
    "%s: *std" % name for name in LAB_DEVICES[1:]
]

MERGED = ["%s: {<<: *std, images: [golden/%s.cfg]}" % (name, name) for name in LAB_DEVICES[1:]]


@pytest.mark.parametrize(
    "clean, r1_custom, status, restored, said",
    [
        # one section shared by anchors: each device's own store
        (clean_file(ANCHORED), None, 0, LAB_DEVICES, []),
        (clean_file(ANCHORED[:1] + MERGED), None, 0, LAB_DEVICES, []),
        # a reference that names nothing: one line, the same whatever it walked through
        (clean_file(own_sections()), "null", 1, [], [NAMES_NOTHING % "%{testbed.self.custom.store}"]),
        (clean_file(own_sections()), "plain", 1, [], [NAMES_NOTHING % "%{testbed.self.custom.store}"]),
        (clean_file(own_sections()), "7", 1, [], [NAMES_NOTHING % "%{testbed.self.custom.store}"]),
        (clean_file(own_sections()), "{}", 1, [], [NAMES_NOTHING % "%{testbed.self.custom.store}"]),
        # a section of a device this bench lacks is not resolved
        (
            clean_file(own_sections(names=["R1", "R9"]), cleaned=["R1", "R9"]),
            None,
            0,
            ["R1"],
            ["Devices of cleaner Restore not found in the testbed, not cleaned: R9"],
        ),
        (
            clean_file(own_sections(names=["R9"]) + own_sections('"%{testbed.self.custom.nothing}"', ["R1"])),
            None,
            1,
            [],
            [NAMES_NOTHING % "%{testbed.self.custom.nothing}"],
        ),
    ],
    ids=[
        "anchor shared by devices",
        "merge key",
        "through null",
        "through a text",
        "through a number",
        "missing key",
        "device not on this bench",
        "broken reference of a device on the bench",
    ],
)
def test_clean_file_references_in_a_run(tmp_path, clean, r1_custom, status, restored, said):
    code, output, got = run_lab_with(tmp_path, clean, r1_custom)
    assert code == status, output[-4000:]
    assert got == restored, output[-4000:]
    for text in said:
        assert text in output, output[-4000:]
