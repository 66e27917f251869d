"""Logical content transfer: device and topology entries moved to the actual
names, interfaces re-keyed through the cross-reference, binding marks
dropped, interfaces only the user has copied under their own names."""

import copy

import pytest

from vantu.datastructures import AttrDict

IGNORING = "Ignoring key {} in original testbed topology for logical device {}."
NOT_FOUND = "Did not find key {} in original testbed topology for logical device {}."
NO_TOPOLOGY = "Did not find any topology entry for logical device {}."
UNBOUND = "Did not find any actual interface bound to logical device {}, interface {}."
ONLY_LOGICAL = "Detected interface {} specified only in logical testbed. Copying it to the actual testbed ..."
START = "Transferring content from logical testbed file to testbed topology..."


def texts(lines):
    return [t for _, t in lines() if not t.startswith("Interfaces for ")]


def test_renamed_device_as_in_the_example(make, lines):
    logical = {
        "devices": {"R": {"logical": True, "type": "vm", "user": 1}},
        "topology": {
            "R": {
                "interfaces": {
                    "I1": {"link": "L", "type": "eth", "boundToInterface": True, "user": 2},
                    "I2": {"type": "eth", "user": 3},
                }
            }
        },
    }
    testbed = {"topology": {"V": {"interfaces": {"A1": {"link": "L", "alias": "I1"}}}}}
    orch = make(testbed=testbed, logical=logical, xref={"V": "R"}, intf_xref={"R": {"I1": "A1"}})
    orch._populate_enhanced_logical_testbed_config()
    enhanced = orch.enhanced_logical_testbed_config
    assert enhanced["devices"]["V"] is enhanced["devices"]["R"] == {"type": "vm", "user": 1}
    assert enhanced["topology"] == {
        "V": {"interfaces": {"A1": {"link": "L", "user": 2}, "I2": {"type": "eth", "user": 3}}}
    }
    # only the top level is copied: the sections are the logical testbed's own
    assert enhanced is not logical and enhanced["topology"] is logical["topology"]
    assert texts(lines) == [
        START,
        IGNORING.format("logical", "R"),
        IGNORING.format("type", "R"),
        NOT_FOUND.format("alias", "R"),
        IGNORING.format("boundToInterface", "R"),
        ONLY_LOGICAL.format("I2"),
    ]


def test_device_keeping_its_name(make):
    logical = {
        "devices": {"R": {"logical": True}},
        "topology": {"R": {"interfaces": {"I1": {"link": "L", "x": 1}}, "other": 1}},
    }
    testbed = {"topology": {"R": {"interfaces": {"A1": {"link": "L", "alias": "I1"}}}}}
    entry = logical["topology"]["R"]
    orch = make(testbed=testbed, logical=logical, xref={"R": "R"}, intf_xref={"R": {"I1": "A1"}})
    orch._populate_enhanced_logical_testbed_config()
    assert logical["devices"] == {}
    assert logical["topology"]["R"] is entry
    assert entry == {"other": 1, "interfaces": {"A1": {"link": "L", "x": 1}}}


@pytest.mark.parametrize(
    "logical_topology, testbed, topology_after, logged",
    [
        # no interfaces in the logical entry: the copy stays, so does the original
        ({"R": {"x": 1}}, {"topology": {}}, {"R": {"x": 1}, "V": {"x": 1}}, [NO_TOPOLOGY.format("R")]),
        # no actual topology entry: the interfaces are already taken out of the copy
        (
            {"R": {"interfaces": {"I1": {"x": 1}}}},
            {"topology": {}},
            {"R": {"interfaces": {"I1": {"x": 1}}}, "V": {}},
            [NO_TOPOLOGY.format("R")],
        ),
        # empty content is never copied under its own name
        (
            {"R": {"interfaces": {"I1": {}, "I2": None}}},
            {"topology": {"V": {"interfaces": {}}}},
            {},
            [UNBOUND.format("R", "I1"), UNBOUND.format("R", "I2")],
        ),
        # a name the actual testbed has but no binding: dropped
        (
            {"R": {"interfaces": {"A1": {"x": 1}}}},
            {"topology": {"V": {"interfaces": {"A1": {}}}}},
            {},
            [UNBOUND.format("R", "A1")],
        ),
    ],
)
def test_topology_edge_cases(make, lines, logical_topology, testbed, topology_after, logged):
    logical = {"devices": {"R": {"logical": True, "t": 1}}, "topology": logical_topology}
    make(testbed=testbed, logical=logical, xref={"V": "R"})._populate_enhanced_logical_testbed_config()
    assert logical["topology"] == topology_after
    assert [t for t in texts(lines) if not t.startswith(("Ignoring", "Did not find key"))][1:] == logged


def test_device_with_only_the_logical_key(make):
    logical = {"devices": {"R": {"logical": True}}, "topology": {}}
    make(logical=logical, xref={"V": "R"})._populate_enhanced_logical_testbed_config()
    assert logical["devices"] == {"R": {}}


def test_missing_device_entries_fail(make, lines):
    with pytest.raises(KeyError):
        make(logical={"devices": {}}, xref={"V": "R"})._populate_enhanced_logical_testbed_config()
    with pytest.raises(KeyError):
        make(logical={"devices": {}, "topology": {}}, xref={"R": "R"})._populate_enhanced_logical_testbed_config()
    assert texts(lines)[-1] == NOT_FOUND.format("logical", "R")


def test_interfaces_found_by_alias_or_not_at_all(make):
    logical = {
        "devices": {"R": {"t": 1}},
        "topology": {"R": {"interfaces": {"I1": {"link": "L", "x": 1}, "I2": {"link": "M", "y": 2}}}},
    }
    testbed = {"topology": {"V": {"interfaces": {"A1": {"link": "L", "alias": "I1"}, "A2": {"link": "M"}}}}}
    xref = {"R": {"I1": "A1", "I2": "A2"}}
    make(testbed=testbed, logical=logical, xref={"V": "R"}, intf_xref=xref)._populate_enhanced_logical_testbed_config()
    # I1 is present through the alias; I2 is not present at all (no alias,
    # another name), so it is copied under its own name despite its binding
    assert logical["topology"]["V"]["interfaces"] == {"A1": {"link": "L", "x": 1}, "I2": {"link": "M", "y": 2}}


def test_copies_follow_pythons_deep_copy(make):
    shared = {"vlan": [10, 20]}
    marker = object()
    content = {"a": shared, "b": shared, "attr": AttrDict(k=[1]), "obj": marker, "t": (1, [2])}
    logical = {"devices": {"R": {"t": 1}}, "topology": {"R": {"interfaces": {"I1": content}}}}
    testbed = {"topology": {"V": {"interfaces": {"A1": {"alias": "I1"}}}}}
    make(
        testbed=testbed, logical=logical, xref={"V": "R"}, intf_xref={"R": {"I1": "A1"}}
    )._populate_enhanced_logical_testbed_config()
    got = logical["topology"]["V"]["interfaces"]["A1"]
    expected = copy.deepcopy(content)
    assert {k: v for k, v in got.items() if k != "obj"} == {k: v for k, v in expected.items() if k != "obj"}
    assert got["a"] is got["b"] and got["a"] is not shared and got["a"]["vlan"] is not shared["vlan"]
    assert type(got["attr"]) is AttrDict and got["attr"] is not content["attr"]
    assert got["obj"] is not marker and type(got["obj"]) is object
    assert got["t"] is not content["t"] and got["t"][1] is not content["t"][1]


def test_the_user_content_is_copied_not_shared(make):
    content = {"link": "L", "extra": {"deep": [1]}}
    logical = {"devices": {"R": {"t": 1}}, "topology": {"R": {"interfaces": {"I1": content}}}}
    testbed = {"topology": {"V": {"interfaces": {"A1": {"alias": "I1"}}}}}
    make(
        testbed=testbed, logical=logical, xref={"V": "R"}, intf_xref={"R": {"I1": "A1"}}
    )._populate_enhanced_logical_testbed_config()
    got = logical["topology"]["V"]["interfaces"]["A1"]
    got["extra"]["deep"].append(2)
    assert content == {"link": "L", "extra": {"deep": [1]}}


def test_debug_dump_of_actual_interfaces_masks_secrets(make, lines):
    logical = {"devices": {"R": {"t": 1}}, "topology": {"R": {"interfaces": {}}}}
    testbed = {"topology": {"V": {"interfaces": {"A1": {"snmp": {"community_secret": "s3cr3t"}}}}}}
    make(testbed=testbed, logical=logical, xref={"V": "R"})._populate_enhanced_logical_testbed_config()
    dump = [t for _, t in lines() if t.startswith("Interfaces for ")]
    assert dump == ["Interfaces for V from testbed: {'A1': {'snmp': {'community_secret': '******'}}}"]
    assert testbed["topology"]["V"]["interfaces"]["A1"]["snmp"]["community_secret"] == "s3cr3t"


@pytest.mark.parametrize(
    "name, interfaces, expected",
    [
        ("I1", {"I1": {}}, True),
        ("I1", {"A1": {"x": 1}, "A2": {"alias": "I1"}}, True),
        ("I1", {"A1": {"alias": "I2"}}, False),
        ("I1", {}, False),
        (3, {"A1": {"alias": 3.0}}, True),
    ],
)
def test_interface_presence(make, name, interfaces, expected):
    assert make()._interface_is_present(name, interface_dict=interfaces) is expected


def test_a_plugin_presence_test_is_used(make, plugin):
    cls = plugin(_interface_is_present=lambda self, name, interfaces: True)
    logical = {"devices": {"R": {"t": 1}}, "topology": {"R": {"interfaces": {"I1": {"x": 1}}}}}
    testbed = {"topology": {"V": {"interfaces": {}}}}
    make(
        testbed=testbed, logical=logical, xref={"V": "R"}, intf_xref={"R": {"I1": "A9"}}, cls=cls
    )._populate_enhanced_logical_testbed_config()
    assert logical["topology"]["V"]["interfaces"] == {"A9": {"x": 1}}


def test_copies_keep_cycles_and_copy_dict_subclasses_through_python(make):
    looped = []
    looped.append(looped)
    content = {"loop": looped, "nested": AttrDict(inner={"x": looped})}
    logical = {"devices": {"R": {"t": 1}}, "topology": {"R": {"interfaces": {"I1": content}}}}
    testbed = {"topology": {"V": {"interfaces": {"A1": {"alias": "I1"}}}}}
    orch = make(testbed=testbed, logical=logical, xref={"V": "R"}, intf_xref={"R": {"I1": "A1"}})
    orch._populate_enhanced_logical_testbed_config()
    got = logical["topology"]["V"]["interfaces"]["A1"]
    assert got["loop"] is not looped and got["loop"][0] is got["loop"]
    # the list reached inside Python's copy of the AttrDict is the same copy
    assert type(got["nested"]) is AttrDict and got["nested"]["inner"]["x"] is got["loop"]
