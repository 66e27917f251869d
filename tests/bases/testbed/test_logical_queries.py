"""Logical testbed queries: which devices are logical, virtual or physical,
and the reverse lookup of actual device names."""

import pytest

DEVICES = {
    "R2": {"logical": True, "type": "vm"},
    "R1": {"logical": True, "type": "router"},
    "S1": {"logical": "yes", "type": "container"},
    "P1": {"logical": False, "type": "vm"},
    "P2": {"type": "vm"},
    "N1": None,
    "T1": {"logical": True},
    "C1": {"logical": True, "type": "VM"},
}


@pytest.mark.parametrize(
    "logical, expected",
    [
        ({}, ([], [], [])),
        ({"testbed": {"name": "x"}}, ([], [], [])),
        ({"devices": DEVICES}, (["C1", "R1", "R2", "S1", "T1"], ["R2", "S1"], ["C1", "R1", "T1"])),
        ({"devices": {"R2": {"logical": True}, "R1": {"logical": True}}}, (["R1", "R2"], [], ["R1", "R2"])),
    ],
)
def test_device_lists(make, logical, expected):
    orch = make(logical=logical)
    got = (orch._get_logical_devices(), orch._get_logical_virtual_devices(), orch._get_logical_physical_devices())
    assert got == expected


def test_logical_value_is_returned_as_stored_and_lookups_that_fail_log(make, lines):
    orch = make(logical={"devices": DEVICES})
    assert orch._is_logical_device("S1") == "yes"
    assert orch._is_logical_device("P2") is False
    assert lines() == []
    assert orch._is_logical_device("N1") is False
    assert orch._is_logical_device("missing") is False
    assert orch._is_virtual_device("N1") is False
    assert orch._is_physical_device("missing") is True
    assert orch._is_virtual_device("C1") is False
    warn = "Did not find device {} in the testbed configuration."
    debug = "Did not find a devices or device type key in the testbed configuration."
    assert lines() == [
        ("WARNING", warn.format("N1")),
        ("WARNING", warn.format("missing")),
        ("DEBUG", debug),
        ("DEBUG", debug),
    ]


def test_device_without_type_logs_twice_while_the_lists_are_built(make, lines):
    orch = make(logical={"devices": {"T1": {"logical": True}}})
    orch._get_logical_virtual_devices()
    orch._get_logical_physical_devices()
    assert [text for _, text in lines()] == [
        "Did not find a devices or device type key in the testbed configuration."
    ] * 2


@pytest.mark.parametrize("config", [None, [1, 2], "text", 5])
def test_configuration_that_cannot_be_indexed_counts_as_not_found(make, lines, config):
    orch = make()
    orch.logical_testbed_config = config
    assert orch._is_logical_device("R1") is False
    assert orch._is_virtual_device("R1") is False
    assert [level for level, _ in lines()] == ["WARNING", "DEBUG"]


def test_predicates_are_called_through_the_object(make, plugin):
    cls = plugin(_is_virtual_device=lambda self, name: name.startswith("V"))
    orch = make(logical={"devices": {"V1": {"logical": True}, "R1": {"logical": True}}}, cls=cls)
    assert orch._get_logical_virtual_devices() == ["V1"]
    assert orch._get_logical_physical_devices() == ["R1"]


def test_unsortable_names_and_unwalkable_devices_raise(make):
    with pytest.raises(TypeError):
        make(logical={"devices": {"R1": {"logical": True}, 2: {"logical": True}}})._get_logical_devices()
    with pytest.raises(TypeError):
        make(logical={"devices": None})._get_logical_devices()


def test_actual_device_name_is_the_first_mapped_one(make):
    orch = make(xref={"a1": "R1", "a2": "R2", "a3": "R1"})
    assert orch._get_actual_device_name("R1") == "a1"
    assert orch._get_actual_device_name("R9") is None
    orch.dev_name_xref = None
    with pytest.raises(AttributeError):
        orch._get_actual_device_name("R1")
