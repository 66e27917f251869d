"""Alias binding: actual devices and interfaces get the user's logical names,
logical interfaces are marked bound, first come first served."""

import pytest

BOUND = "Bound logical (device {}, interface {}) to actual (device {}, interface {})."


def eth(link, type_="ethernet", **more):
    return dict(link=link, type=type_, **more)


def test_device_aliases_replace_any_alias(make, lines):
    testbed = {"devices": {"a1": {"alias": "old"}, "a2": {}}}
    make(testbed=testbed, xref={"a1": "R1", "a2": "R2"})._add_device_aliases()
    assert testbed["devices"] == {"a1": {"alias": "R1"}, "a2": {"alias": "R2"}}
    assert lines() == [("DEBUG", "Starting logical to physical device name mapping...")]


@pytest.mark.parametrize("testbed, xref", [({"topology": {}}, {"a1": "R1"}), ({"devices": {"a1": {}}}, {})])
def test_device_aliases_without_devices_or_xref_change_nothing(make, testbed, xref):
    before = repr(testbed)
    make(testbed=testbed, xref=xref)._add_device_aliases()
    assert repr(testbed) == before


def test_device_missing_from_xref_fails_after_the_earlier_ones(make):
    testbed = {"devices": {"a1": {}, "a9": {}, "a2": {}}}
    with pytest.raises(KeyError, match="a9"):
        make(testbed=testbed, xref={"a1": "R1", "a2": "R2"})._add_device_aliases()
    assert testbed["devices"] == {"a1": {"alias": "R1"}, "a9": {}, "a2": {}}


def interface_case(actual, logical, xref=None):
    testbed = {"topology": {"a1": {"interfaces": actual}}}
    logical_tb = {"topology": {"R1": {"interfaces": logical}}}
    return testbed, logical_tb, xref or {"a1": "R1"}


@pytest.mark.parametrize(
    "actual, logical, aliases, marked, logged",
    [
        # first actual takes the first logical, the second the second
        (
            {"g1": eth("L"), "g2": eth("L")},
            {"e1": eth("L"), "e2": eth("L")},
            {"g1": "e1", "g2": "e2"},
            ["e1", "e2"],
            [("DEBUG", BOUND.format("R1", "e1", "a1", "g1")), ("DEBUG", BOUND.format("R1", "e2", "a1", "g2"))],
        ),
        # one logical interface for two actual ones: the second keeps its alias
        (
            {"g1": eth("L"), "g2": eth("L", alias="keep")},
            {"e1": eth("L")},
            {"g1": "e1", "g2": "keep"},
            ["e1"],
            [("DEBUG", BOUND.format("R1", "e1", "a1", "g1"))],
        ),
        # a mark in the user's file, whatever its value, excludes the interface
        (
            {"g1": eth("L"), "g2": eth("L"), "g3": eth("L")},
            {"e0": eth("L", boundToInterface=False), "e1": eth("L"), "e2": eth("L")},
            {"g1": "e1", "g2": "e2"},
            ["e0", "e1", "e2"],
            [("DEBUG", BOUND.format("R1", "e1", "a1", "g1")), ("DEBUG", BOUND.format("R1", "e2", "a1", "g2"))],
        ),
        # type and link must both be equal
        ({"g1": eth("L", "serial"), "g2": eth("M")}, {"e1": eth("L")}, {}, [], []),
        # no link on the actual side: never offered
        ({"g1": {"type": "ethernet", "alias": "x"}}, {"e1": eth("L")}, {"g1": "x"}, [], []),
        # a logical interface without type: one error line, a later one may bind
        (
            {"g1": eth("L")},
            {"e1": {"link": "L"}, "e2": eth("L")},
            {"g1": "e2"},
            ["e2"],
            [
                ("ERROR", "No type found for logical device R1 interface e1."),
                ("DEBUG", BOUND.format("R1", "e2", "a1", "g1")),
            ],
        ),
        # an actual interface without type: one error line per free logical interface
        (
            {"g1": {"link": "L"}},
            {"e1": eth("L"), "e2": eth("L", boundToInterface=True), "e3": eth("L")},
            {},
            ["e2"],
            [
                ("ERROR", "No type found for logical device R1 interface e1."),
                ("ERROR", "No type found for logical device R1 interface e3."),
            ],
        ),
        # a logical interface of equal type without link: debug line, walk goes on
        (
            {"g1": eth("L")},
            {"e1": {"type": "ethernet"}, "e2": eth("L")},
            {"g1": "e2"},
            ["e2"],
            [
                ("DEBUG", "No link found for interface e1 in device R1 topology."),
                ("DEBUG", BOUND.format("R1", "e2", "a1", "g1")),
            ],
        ),
    ],
)
def test_interface_aliases(make, lines, actual, logical, aliases, marked, logged):
    testbed, logical_tb, xref = interface_case(actual, logical)
    make(testbed=testbed, logical=logical_tb, xref=xref)._add_interface_aliases()
    got = {name: intf["alias"] for name, intf in actual.items() if "alias" in intf}
    assert got == aliases
    assert [name for name, intf in logical.items() if "boundToInterface" in intf] == marked
    assert all(logical[name]["boundToInterface"] is True for name in marked if name in aliases.values())
    assert lines() == [("DEBUG", "Starting logical to physical interface name mapping...")] + logged


def test_marks_persist_across_passes(make):
    testbed, logical_tb, xref = interface_case({"g1": eth("L")}, {"e1": eth("L"), "e2": eth("L")})
    orch = make(testbed=testbed, logical=logical_tb, xref=xref)
    orch._add_interface_aliases()
    orch._add_interface_aliases()
    assert testbed["topology"]["a1"]["interfaces"]["g1"]["alias"] == "e2"
    orch._add_interface_aliases()
    assert testbed["topology"]["a1"]["interfaces"]["g1"]["alias"] == "e2"


@pytest.mark.parametrize(
    "testbed, logical",
    [
        ({"topology": {"a1": {"interfaces": {"g1": eth("L")}}}}, {"devices": {}}),
        ({"devices": {}}, {"topology": {"R1": {"interfaces": {"e1": eth("L")}}}}),
    ],
)
def test_interface_aliases_need_both_topologies(make, lines, testbed, logical):
    before = repr((testbed, logical))
    make(testbed=testbed, logical=logical, xref={"a1": "R1"})._add_interface_aliases()
    assert repr((testbed, logical)) == before
    assert lines() == [("DEBUG", "Starting logical to physical interface name mapping...")]


def test_devices_without_xref_entry_or_interfaces_are_passed_over(make):
    testbed = {"topology": {"a9": {"interfaces": {"g1": eth("L")}}, "a2": {}, "a1": {"interfaces": {"g1": eth("L")}}}}
    logical = {"topology": {"R1": {"interfaces": {"e1": eth("L")}}}}
    make(testbed=testbed, logical=logical, xref={"a1": "R1"})._add_interface_aliases()
    assert "alias" not in testbed["topology"]["a9"]["interfaces"]["g1"]
    assert testbed["topology"]["a1"]["interfaces"]["g1"]["alias"] == "e1"


def test_none_interface_entry_fails(make):
    testbed = {"topology": {"a1": {"interfaces": {"g1": None}}}}
    with pytest.raises(TypeError):
        make(testbed=testbed, logical={"topology": {}}, xref={"a1": "R1"})._add_interface_aliases()


@pytest.mark.parametrize(
    "logical, interface, logged",
    [
        ({}, eth("L"), "No topology found in original testbed config."),
        ({"topology": {"R1": {}}}, {"type": "ethernet"}, "No topology found in original testbed config."),
        ({"topology": {}}, eth("L"), "Logical device R1 not found in original testbed config topology."),
        ({"topology": {"R1": {}}}, eth("L"), "No interfaces found for logical device R1."),
    ],
)
def test_single_binding_lookups_that_fail(make, lines, logical, interface, logged):
    before = dict(interface)
    assert make(logical=logical)._logical_itf_name_assign_succeeded("R1", interface) is False
    assert interface == before
    assert lines() == [("DEBUG", logged)]


def test_single_binding_writes_both_sides(make):
    logical = {"topology": {"R1": {"interfaces": {"e1": eth("L")}}}}
    interface = eth("L")
    assert make(logical=logical)._logical_itf_name_assign_succeeded(log_dev_name="R1", interfaceDict=interface) is True
    assert interface["alias"] == "e1" and logical["topology"]["R1"]["interfaces"]["e1"]["boundToInterface"] is True


def test_a_plugin_override_of_the_single_binding_is_used(make, plugin):
    calls = []

    def assign(self, log_dev_name, interfaceDict):
        calls.append((log_dev_name, interfaceDict["link"]))
        return False

    testbed, logical_tb, xref = interface_case({"g1": eth("L"), "g2": eth("M")}, {"e1": eth("L")})
    make(
        testbed=testbed, logical=logical_tb, xref=xref, cls=plugin(_logical_itf_name_assign_succeeded=assign)
    )._add_interface_aliases()
    assert calls == [("R1", "L"), ("R1", "M")]
    assert "boundToInterface" not in logical_tb["topology"]["R1"]["interfaces"]["e1"]


def test_failed_logical_lookups_are_reported_for_every_interface(make, lines):
    testbed = {
        "topology": {
            "a1": {"interfaces": {"g1": eth("L"), "g2": eth("M")}},
            "a2": {"interfaces": {"g1": eth("L")}},
            "a3": {"interfaces": {"g1": eth("L")}},
        }
    }
    logical = {"topology": {"R2": {}}}
    make(testbed=testbed, logical=logical, xref={"a1": "R9", "a2": "R9", "a3": "R2"})._add_interface_aliases()
    assert [t for _, t in lines()][1:] == ["Logical device R9 not found in original testbed config topology."] * 3 + [
        "No interfaces found for logical device R2."
    ]
