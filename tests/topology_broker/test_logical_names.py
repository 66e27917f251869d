"""A logical device name means its actual device wherever a bring-up run's
clean names a device (real `vantu clean` runs with the test orchestrator,
which launches `vr-1` for the logical `uut`): the clean file's `devices`
section, -clean_devices and -clean_device_image; a name that binds to
nothing fails the run in one line. A clean-only run keeps its names."""

import pickle

import pytest
from tool_runs import assert_nothing_left, base_args, finish, kill_session, start, write_lab

UNBOUND = "-ERROR: Names that bind to no device of the actual testbed: %s; nothing is cleaned"
STATIC = "testbed: {name: static}\ndevices:\n  vr-1: {type: router}\n"


def lab(tmp_path, section, bringup=True, orchestrator=None):
    """The lab with a recording cleaner of `uut` (of `vr-1` without a
    bring-up) and `section` as the clean file's devices section."""
    write_lab(tmp_path, orchestrator=orchestrator, bringup=bringup)
    clean = (tmp_path / "clean.yaml").read_text()
    record = tmp_path / "record.pickle"
    clean = clean.replace("class: bringup_plugins.MarkCleaner", "class: bringup_plugins.RecordingCleaner")
    clean = clean.replace(
        "    devices: [uut]\n", "    devices: [%s]\n    record: %s\n" % ("uut" if bringup else "vr-1", record)
    )
    clean = clean.replace("devices:\n  uut: {}\n", "devices: %s\n" % section)
    (tmp_path / "clean.yaml").write_text(clean)
    if not bringup:
        (tmp_path / "testbed.yaml").write_text(STATIC)
    return record


@pytest.mark.parametrize(
    "section, extra, bringup, settings",
    [
        # logical names: the section, the selection, an image
        ("{uut: {note: logical}}", [], True, {"note": "logical"}),
        ("{}", ["-clean_devices", "uut"], True, {}),
        ("{}", ["-clean_device_image", "uut:/images/a.bin"], True, {"images": ["/images/a.bin"]}),
        # an image beside the orchestrator's hand-back, merged with it
        ("{}", ["-clean_device_image", "uut:/images/a.bin"], "handing", {"images": ["/images/a.bin"], "note": "x"}),
        # the actual name keeps working, and wins over the logical one
        ("{vr-1: {note: actual}}", ["-clean_devices", "vr-1"], True, {"note": "actual"}),
        ("{vr-1: {note: actual}, uut: {note: logical, other: 1}}", [], True, {"note": "actual", "other": 1}),
        # a clean-only run's section reaches its cleaner
        ("{vr-1: {note: static}}", ["-clean_devices", "vr-1"], False, {"note": "static"}),
    ],
    ids=["section", "selection", "image", "image-and-hand-back", "actual-names", "both-names", "clean-only"],
)
def test_names_reach_their_device(tmp_path, section, extra, bringup, settings):
    handing = {"output": "{devices: {uut: {note: x}}}"} if bringup == "handing" else None
    record = lab(tmp_path, section, bool(bringup), handing)
    proc = start(tmp_path, base_args() + extra)
    try:
        status, out = finish(proc)
        assert status == 0, out[-4000:]
        assert "not found in the testbed" not in out, out[-4000:]
        cleaned = pickle.loads(record.read_bytes())
        assert list(cleaned) == ["vr-1"]
        assert cleaned["vr-1"]["clean"] == settings
        assert_nothing_left(proc.pid)
    finally:
        kill_session(proc.pid)


@pytest.mark.parametrize(
    "section, extra, named",
    [
        ("{}", ["-clean_devices", "uut nosuch"], "nosuch (-clean_devices)"),
        ("{nosuch: {note: x}}", [], "nosuch (the clean file's devices section)"),
        ("{}", ["-clean_device_image", "nosuch:/images/a.bin"], "nosuch (-clean_device_image)"),
    ],
    ids=["selection", "section", "image"],
)
def test_a_name_that_binds_to_nothing_fails_the_run(tmp_path, section, extra, named):
    record = lab(tmp_path, section)
    proc = start(tmp_path, base_args() + extra)
    try:
        status, out = finish(proc)
        assert status == 1, out[-4000:]
        (told,) = [line for line in out.splitlines() if "bind to no device" in line]
        assert told.endswith(UNBOUND % named), out[-4000:]
        assert not record.exists()
        assert (tmp_path / "events").read_text().splitlines()[-1] == "teardown"
        assert_nothing_left(proc.pid)
    finally:
        kill_session(proc.pid)
