"""The recursive merge of the user's testbed content into the orchestrator's
testbed: inserted keys, conflicts resolved for the user with a warning, the
type error, the logical-device skip, shared sub-trees, masked secrets."""

import collections
import types

import pytest
from secret_names import NAMES, VALUES

START = ("DEBUG", "Merging orchestrator-generated content into testbed topology ...")
CONFLICT = "Testbed configuration merge conflict resolved.\nReplacing path={} : old value={}, new value={}."


def conflict(path, old, new):
    return ("WARNING", CONFLICT.format(path, old, new))


@pytest.mark.parametrize(
    "user, orchestrator, expected, logged",
    [
        ({"devices": {"R1": {"os": "ios"}}}, {"devices": {"R1": {}}}, {"devices": {"R1": {"os": "ios"}}}, []),
        (
            {"devices": {"R1": {"os": "nxos"}}},
            {"devices": {"R1": {"os": "ios"}}},
            {"devices": {"R1": {"os": "nxos"}}},
            [conflict("/devices/R1/os", "ios", "nxos")],
        ),
        ({"a": {"x": False}}, {"a": {"x": True}}, {"a": {"x": False}}, [conflict("/a/x", True, False)]),
        ({"a": {"x": True, "y": True}}, {"a": {"x": False, "y": None}}, {"a": {"x": True, "y": True}}, []),
        ({"a": {"x": "same"}}, {"a": {"x": "same"}}, {"a": {"x": "same"}}, []),
        ({"a": [1, 2, 3]}, {"a": [1, 2]}, {"a": [1, 2, 3]}, [conflict("/a", [1, 2], [1, 2, 3])]),
        (
            {"topology": {"a1": {"interfaces": {"Ethernet1/1": "up", 7: "new"}}}},
            {"topology": {"a1": {"interfaces": {"Ethernet1/1": "down", 7: "old"}}}},
            {"topology": {"a1": {"interfaces": {"Ethernet1/1": "up", 7: "new"}}}},
            [
                conflict("/topology/a1/interfaces/Ethernet1/1", "down", "up"),
                conflict("/topology/a1/interfaces/7", "old", "new"),
            ],
        ),
        # keys only the orchestrator has stay; inserted ones come after
        ({"b": 2, "a": 1}, {"c": 3, "a": 1}, {"c": 3, "a": 1, "b": 2}, []),
    ],
)
def test_merge_rules(make, lines, user, orchestrator, expected, logged):
    make()._merge_testbed_configs(from_items=user, to_items=orchestrator)
    assert orchestrator == expected
    assert list(orchestrator) == list(expected)
    assert lines() == [START] + logged


def test_mapping_against_plain_value_is_a_type_error_naming_the_path(make):
    user = {"devices": {"R1": {"connections": {"cli": {"ip": "1.2.3.4"}}}}}
    orchestrator = {"devices": {"R1": {"connections": "none"}}}
    with pytest.raises(TypeError) as raised:
        make()._merge_testbed_configs(from_items=user, to_items=orchestrator)
    assert str(raised.value) == (
        "Invalid testbed YAML data, path=/devices/R1/connections, from={'cli': {'ip': '1.2.3.4'}}, to='none'."
    )


def test_logical_devices_that_were_not_launched_are_left_out(make):
    user = {
        "devices": {"R1": {"x": 1}, "R2": {"x": 2}, "S1": {"x": 3}},
        "topology": {"R1": {"x": 1}, "R2": {"x": 2}},
        "other": {"R1": {"x": 1}},
    }
    orchestrator = {"devices": {"S1": {}}, "topology": {}, "other": {}}
    make(logical_devices=["R1", "R2"], actual_devices=["R2", "S1"])._merge_testbed_configs(
        from_items=user, to_items=orchestrator
    )
    assert orchestrator == {
        "devices": {"S1": {"x": 3}, "R2": {"x": 2}},
        "topology": {"R2": {"x": 2}},
        "other": {"R1": {"x": 1}},
    }


def test_a_missing_section_is_inserted_whole_and_shared(make):
    user = {"devices": {"R1": {"x": 1}}, "testbed": {"alias": "lab"}}
    orchestrator = {}
    make(logical_devices=["R1"])._merge_testbed_configs(from_items=user, to_items=orchestrator)
    assert orchestrator["devices"] is user["devices"] and orchestrator["testbed"] is user["testbed"]


def test_other_mutable_mappings_merge_too(make):
    user = collections.OrderedDict(a=collections.OrderedDict(x=1))
    orchestrator = {"a": collections.UserDict(y=2)}
    make()._merge_testbed_configs(from_items=user, to_items=orchestrator)
    assert dict(orchestrator["a"]) == {"y": 2, "x": 1}


def test_conflicts_under_secret_looking_keys_are_masked_in_the_warning(make, lines):
    user = {"devices": {"R1": {"credentials": {"default": {"username": "u2", "password": "new-pw"}}, "token": "t2"}}}
    orchestrator = {
        "devices": {"R1": {"credentials": {"default": {"username": "u1", "password": "old-pw"}}, "token": "t1"}}
    }
    settings = {"devices": {"R1": {"settings": [{"api_key": "k2"}]}}}
    make()._merge_testbed_configs(from_items=user, to_items=orchestrator)
    make()._merge_testbed_configs(from_items=settings, to_items={"devices": {"R1": {"settings": [{"api_key": "k1"}]}}})
    assert orchestrator == user
    text = "\n".join(t for _, t in lines())
    for secret in ("old-pw", "new-pw", "t1", "t2", "u1", "u2", "k1", "k2"):
        assert secret not in text
    assert conflict("/devices/R1/credentials/default/password", "******", "******") in lines()
    assert conflict("/devices/R1/settings", [{"api_key": "******"}], [{"api_key": "******"}]) in lines()


@pytest.mark.parametrize("name, masked", NAMES)
def test_a_conflict_is_masked_by_its_keys_name(make, lines, name, masked):
    user, orchestrator = {"devices": {"R1": {name: "new-4711"}}}, {"devices": {"R1": {name: "old-4711"}}}
    make()._merge_testbed_configs(from_items=user, to_items=orchestrator)
    shown = ("******", "******") if masked else ("old-4711", "new-4711")
    assert lines()[-1] == conflict("/devices/R1/" + name, *shown)


@pytest.mark.parametrize("value, masked", VALUES)
def test_a_conflict_over_a_private_key_is_masked_whatever_its_key(make, lines, value, masked):
    user = {"devices": {"R1": {"identity": value, "ssh": {"options": ["-v", value]}}}}
    orchestrator = {"devices": {"R1": {"identity": "old-4711", "ssh": {"options": ["-q"]}}}}
    make()._merge_testbed_configs(from_items=user, to_items=orchestrator)
    shown = "******" if masked else value
    assert conflict("/devices/R1/identity", "old-4711", shown) in lines()
    assert conflict("/devices/R1/ssh/options", ["-q"], ["-v", shown]) in lines()


def test_secret_values_are_masked_in_the_type_error(make):
    with pytest.raises(TypeError) as raised:
        make()._merge_testbed_configs(from_items={"a": {"password": "pw"}}, to_items={"a": "x"})
    assert "pw'" not in str(raised.value) and "******" in str(raised.value)


SECRET_HOLDERS = [
    pytest.param(lambda v: [{"password": v}], "[{'password': '******'}]", id="dict in a list"),
    pytest.param(lambda v: [collections.UserDict(password=v)], "[{'password': '******'}]", id="UserDict in a list"),
    pytest.param(
        lambda v: (collections.ChainMap({"password": v}),), "({'password': '******'},)", id="ChainMap in a tuple"
    ),
    pytest.param(
        lambda v: [types.MappingProxyType({"password": v})], "[{'password': '******'}]", id="mappingproxy in a list"
    ),
    pytest.param(
        lambda v: ([{"k": collections.UserDict(token=v)}],),
        "([{'k': {'token': '******'}}],)",
        id="UserDict under a dict in a list in a tuple",
    ),
    pytest.param(
        lambda v: [collections.deque([{"password": v}], 4)],
        "[deque([{'password': '******'}], maxlen=4)]",
        id="dict in a deque in a list",
    ),
]


@pytest.mark.parametrize("holder, shown", SECRET_HOLDERS)
def test_a_secret_looking_key_of_any_mapping_is_masked_at_any_depth(make, lines, holder, shown):
    make()._merge_testbed_configs(from_items={"a": holder("s3cr3t-new")}, to_items={"a": holder("s3cr3t-old")})
    assert lines() == [START, conflict("/a", shown, shown)]
    with pytest.raises(TypeError) as raised:
        make()._merge_testbed_configs(from_items={"a": {"x": 1}}, to_items={"a": holder("s3cr3t-old")})
    assert str(raised.value) == "Invalid testbed YAML data, path=/a, from={'x': 1}, to=%s." % shown


def test_a_plugin_override_serves_every_level(make, plugin):
    seen = []

    def merge(self, **kwargs):
        seen.append(kwargs.get("path", ""))
        return super(type(self), self)._merge_testbed_configs(**kwargs)

    user = {"topology": {"a1": {"interfaces": {"Ethernet1/1": {"desc": "up"}, 3: "x"}}}}
    orchestrator = {"topology": {"a1": {"interfaces": {"Ethernet1/1": {"desc": "down"}, 3: "y"}}}}
    make(cls=plugin(_merge_testbed_configs=merge))._merge_testbed_configs(from_items=user, to_items=orchestrator)
    assert orchestrator == user
    assert seen == [
        "",
        "/topology",
        "/topology/a1",
        "/topology/a1/interfaces",
        "/topology/a1/interfaces/Ethernet1/1",
        "/topology/a1/interfaces/Ethernet1/1/desc",
        "/topology/a1/interfaces/3",
    ]


def test_a_direct_call_below_the_top_writes_under_the_parents_key(make):
    from_parent, to_parent = {"k/1": "new", "other": "n"}, {"k/1": "old", "other": "o"}
    make()._merge_testbed_configs(
        from_items_parent=from_parent, from_items="new", to_items_parent=to_parent, to_items="old", path="/x/k/1"
    )
    assert to_parent == {"k/1": "new", "other": "o"}


def test_holding_a_key_is_the_mappings_membership_test(make):
    orchestrator = {"devices": collections.defaultdict(dict, {"vm1": {"os": "ios"}})}
    user = {"devices": {"vm1": {"os": "ios"}, "R9": "text"}}
    make()._merge_testbed_configs(from_items=user, to_items=orchestrator)
    assert dict(orchestrator["devices"]) == {"vm1": {"os": "ios"}, "R9": "text"}
