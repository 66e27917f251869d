"""Testbed values YAML gives and the orchestrator reports reach the cleaner
as they were in a bring-up run (real `vantu clean` runs: the actual testbed
crosses the worker's XML-RPC link), as they do in a clean-only run; a value
that cannot cross is named in one line."""

import datetime
import pickle

import pytest
from tool_runs import assert_nothing_left, base_args, finish, kill_session, start, write_lab

# a static testbed's device, as lab engineers write it
STATIC = """\
testbed: {name: static}
devices:
  vr-1:
    type: router
    bandwidth: %s
"""
# values beyond 32 bits, keys that are numbers, dates, bytes
ODD_STATIC = """\
    vlans: {100: mgmt, 200: data}
    license_expires: 2027-03-31
    checked: 2026-12-01 10:30:00.250000+02:00
    blob: !!binary aGk=
"""
ODD_STATIC_VALUES = {
    "vlans": {100: "mgmt", 200: "data"},
    "license_expires": datetime.date(2027, 3, 31),
    "checked": datetime.datetime(2026, 12, 1, 10, 30, 0, 250000, datetime.timezone(datetime.timedelta(hours=2))),
    "blob": b"hi",
}
# what the orchestrator reports of the actual device: a 4-byte ASN, control
# characters in text, a mapping that looks like the link's own tagging
REPORTED = '{asn: 4200000001, banner: "\\e[1;31mLAB\\e[0m\\r\\n", "tagged": {__tidyrig_value__: x, data: y}}'
REPORTED_VALUES = {
    "asn": 4200000001,
    "banner": "\x1b[1;31mLAB\x1b[0m\r\n",
    "tagged": {"__tidyrig_value__": "x", "data": "y"},
}
ODD_LINE = (
    "The orchestrator's testbed_config cannot be passed to the tool: devices.vr-1.custom.odd holds a complex, "
    "which XML-RPC cannot carry"
)


def lab(tmp_path, bandwidth, odd, bringup, orchestrator=None):
    write_lab(tmp_path, orchestrator=orchestrator, bringup=bringup)
    (tmp_path / "testbed.yaml").write_text(STATIC % bandwidth + (ODD_STATIC if odd else ""))
    clean = (tmp_path / "clean.yaml").read_text()
    record = tmp_path / "record.pickle"
    clean = clean.replace("class: bringup_plugins.MarkCleaner", "class: bringup_plugins.RecordingCleaner")
    clean = clean.replace(
        "    devices: [uut]\n", "    devices: [%s]\n    record: %s\n" % ("uut" if bringup else "vr-1", record)
    )
    (tmp_path / "clean.yaml").write_text(clean)
    return record


@pytest.mark.parametrize(
    "bandwidth, odd, bringup, orchestrator, expected",
    [
        (10000000000, True, True, None, ODD_STATIC_VALUES),
        (2147483647, False, True, {"device_extra": REPORTED}, REPORTED_VALUES),
        # the largest 32-bit value and plain values; the odd testbed without a bring-up
        (2147483647, False, True, None, {"type": "router"}),
        (10000000000, True, False, None, ODD_STATIC_VALUES),
    ],
    ids=["static-values", "reported-values", "bandwidth-32-bit", "clean-only"],
)
def test_values_reach_the_cleaner_as_they_were(tmp_path, bandwidth, odd, bringup, orchestrator, expected):
    record = lab(tmp_path, bandwidth, odd, bringup, orchestrator)
    proc = start(tmp_path, base_args())
    try:
        status, out = finish(proc)
        assert status == 0, out[-4000:]
        values = pickle.loads(record.read_bytes())["vr-1"]
        assert values["bandwidth"] == bandwidth and type(values["bandwidth"]) is int
        for key, value in expected.items():
            assert values[key] == value and type(values[key]) is type(value), key
        assert_nothing_left(proc.pid)
    finally:
        kill_session(proc.pid)


@pytest.mark.parametrize(
    "orchestrator, line",
    [
        # a value with no form on the link: its device and key named
        ({"odd_value": "true"}, "-ERROR: " + ODD_LINE),
        # an error text with control characters reaches the tool, escaped
        ({"launch": "raise", "launch_error": '"\\e[31mVM 3 failed\\e[0m"'}, "\\x1b[31mVM 3 failed\\x1b[0m"),
    ],
    ids=["value-named", "error-text"],
)
def test_what_cannot_cross_is_told(tmp_path, orchestrator, line):
    record = lab(tmp_path, 1, False, True, orchestrator)
    proc = start(tmp_path, base_args())
    try:
        status, out = finish(proc)
        assert status == 1, out[-4000:]
        assert line in out, out[-4000:]
        assert "ExpatError" not in out and "cannot marshal" not in out
        assert not record.exists()
        assert (tmp_path / "events").read_text().splitlines()[-1] == "teardown"
        assert_nothing_left(proc.pid)
    finally:
        kill_session(proc.pid)
