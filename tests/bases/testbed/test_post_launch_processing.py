"""The post-launch processing a plug-in calls from its launch, end to end,
and the testbed name step."""

import pytest


def launched():
    """(actual testbed, logical testbed, static testbed, xref) as a plug-in
    holds them after launching two logical routers as vm-1 and vm-2, next to
    a static switch."""
    actual = {
        "testbed": {"name": "topo_1"},
        "devices": {"vm-1": {"os": "ios", "type": "vm"}, "vm-2": {"os": "ios", "type": "vm"}},
        "topology": {
            "vm-1": {"interfaces": {"Gi0/1": {"link": "L1", "type": "eth"}, "Gi0/2": {"link": "L2", "type": "eth"}}},
            "vm-2": {"interfaces": {"Gi0/1": {"link": "L1", "type": "eth"}}},
        },
    }
    logical = {
        "testbed": {"name": "lab"},
        "devices": {
            "R1": {"logical": True, "type": "vm", "os": "iosxe", "custom": {"role": "core"}},
            "R2": {"logical": True, "type": "vm"},
            "R3": {"logical": True, "type": "vm", "os": "never launched"},
        },
        "topology": {
            "R1": {
                "interfaces": {
                    "Ethernet1": {"link": "L1", "type": "eth", "ipv4": "10.0.0.1/30"},
                    "Ethernet2": {"link": "L2", "type": "eth"},
                    "Loopback0": {"type": "loopback", "ipv4": "1.1.1.1/32"},
                }
            },
            "R2": {"interfaces": {"Ethernet1": {"link": "L1", "type": "eth", "ipv4": "10.0.0.2/30"}}},
            "R3": {"interfaces": {"Ethernet1": {"link": "L9", "type": "eth"}}},
        },
    }
    static = {"testbed": {"servers": {"tftp": "192.0.2.1"}}, "devices": {"vm-1": {"os": "static-os"}, "sw1": {}}}
    return actual, logical, static, {"vm-1": "R1", "vm-2": "R2"}


def test_whole_processing(make):
    actual, logical, static, xref = launched()
    orch = make(testbed=actual, logical=logical, static=static, xref=xref, logical_devices=["R1", "R2", "R3"])
    orch._process_tb_config()
    assert orch.actual_devices == ["vm-1", "vm-2"]
    assert orch.dev_intf_xref == {"R1": {"Ethernet1": "Gi0/1", "Ethernet2": "Gi0/2"}, "R2": {"Ethernet1": "Gi0/1"}}
    assert actual == {
        "testbed": {"name": "topo_1", "alias": "lab", "servers": {"tftp": "192.0.2.1"}},
        "devices": {
            "vm-1": {"os": "static-os", "type": "vm", "alias": "R1", "custom": {"role": "core"}},
            "vm-2": {"os": "ios", "type": "vm", "alias": "R2"},
            "sw1": {},
        },
        "topology": {
            "vm-1": {
                "interfaces": {
                    "Gi0/1": {"link": "L1", "type": "eth", "alias": "Ethernet1", "ipv4": "10.0.0.1/30"},
                    "Gi0/2": {"link": "L2", "type": "eth", "alias": "Ethernet2"},
                    "Loopback0": {"type": "loopback", "ipv4": "1.1.1.1/32"},
                }
            },
            "vm-2": {
                "interfaces": {"Gi0/1": {"link": "L1", "type": "eth", "alias": "Ethernet1", "ipv4": "10.0.0.2/30"}}
            },
        },
    }
    # the class-wide logical testbed's sections were changed in place
    assert logical["testbed"] == {"alias": "lab"}
    assert sorted(logical["topology"]) == ["R3", "vm-1", "vm-2"]
    assert logical["devices"]["vm-1"] is logical["devices"]["R1"]


def test_without_aliases_and_without_transfer(make):
    actual, logical, static, xref = launched()
    orch = make(testbed=actual, logical=logical, xref=xref, logical_devices=["R1", "R2", "R3"])
    orch._process_tb_config(False, allow_log_act_content_transfer=False)
    assert "alias" not in actual["devices"]["vm-1"]
    assert orch.dev_intf_xref == {} and orch.enhanced_logical_testbed_config == {}
    # logical names are merged as they stand; R3 is left out, not launched
    assert sorted(actual["devices"]) == ["vm-1", "vm-2"]
    assert logical["testbed"] == {"alias": "lab"}


def test_xref_none_fails_before_anything_changes(make):
    actual, logical, static, _ = launched()
    orch = make(testbed=actual, logical=logical, static=static)
    orch.dev_name_xref = None
    with pytest.raises(AssertionError, match="^The physical-to-logical device name xref is not populated.$"):
        orch._process_tb_config()
    assert actual == launched()[0]


def test_empty_xref_runs_device_aliases_only(make, plugin):
    calls = []
    cls = plugin(
        _add_device_aliases=lambda self: calls.append("devices"),
        _add_interface_aliases=lambda self: calls.append("interfaces"),
    )
    make(testbed={"devices": {}}, cls=cls)._process_tb_config()
    assert calls == ["devices"]


@pytest.mark.parametrize("testbed", [{"topology": {}}, {"devices": None}])
def test_no_devices_from_the_orchestrator(make, lines, testbed):
    orch = make(testbed=testbed, static={"extra": 1}, actual_devices=["kept"])
    orch._process_tb_config()
    assert orch.actual_devices == ["kept"]
    assert ("DEBUG", "No actual devices have come back from the orchestrator.") in lines()
    assert testbed["extra"] == 1


def test_empty_logical_testbed_still_gets_the_static_overlay(make, plugin):
    calls = []
    cls = plugin(_merge_testbed_configs=lambda self, **kw: calls.append("merge"))
    actual = {"devices": {"a": {"x": 1}}}
    make(testbed=actual, static={"devices": {"a": {"x": 2}}}, xref={"a": "R"}, cls=cls)._process_tb_config()
    assert actual == {"devices": {"a": {"x": 2, "alias": "R"}}} and calls == []


@pytest.mark.parametrize(
    "section, after, logged",
    [
        ({"name": "N"}, {"alias": "N"}, []),
        ({"name": "N", "alias": ""}, {"alias": "N"}, []),
        ({"name": "N", "alias": "N"}, {"alias": "N"}, []),
        ({"name": "N", "alias": "A"}, {"alias": "A"}, [("WARNING", "Removing name N from testbed config.")]),
        ({"alias": "A"}, {"alias": "A"}, [("DEBUG", "No testbed name found in logical config.")]),
        (None, None, [("DEBUG", "No testbed name found in logical config.")]),
    ],
)
def test_testbed_name_step(make, lines, section, after, logged):
    config = {} if section is None else {"testbed": section}
    make()._testbed_name_alias_processing(logical_testbed_config=config)
    assert config.get("testbed") == after
    assert lines() == [("DEBUG", "Doing testbed name/alias processing ...")] + logged


def test_testbed_section_that_is_not_a_mapping_fails(make):
    with pytest.raises(TypeError):
        make()._testbed_name_alias_processing({"testbed": "lab"})
