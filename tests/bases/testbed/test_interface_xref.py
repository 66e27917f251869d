"""The interface cross-reference: logical interface to the actual interface
on the same link that carries its name (as alias, or as its own name when it
has no alias)."""

import collections

import pytest

ACTUAL_NO_LINK = "Found no link for actual device {} interface {}."
LOGICAL_NO_LINK = "Found no link for logical device {} interface {}."


def tb(interfaces, device="a1"):
    return {"topology": {device: {"interfaces": interfaces}}}


@pytest.mark.parametrize(
    "actual, logical, expected, logged",
    [
        # bound through the alias
        ({"g1": {"link": "L", "alias": "e1"}}, {"e1": {"link": "L"}}, {"R1": {"e1": "g1"}}, []),
        # no alias: the own name counts
        ({"e1": {"link": "L"}}, {"e1": {"link": "L"}}, {"R1": {"e1": "e1"}}, []),
        # an empty alias counts as none
        ({"e1": {"link": "L", "alias": ""}}, {"e1": {"link": "L"}}, {"R1": {"e1": "e1"}}, []),
        # names match but links differ
        ({"g1": {"link": "L", "alias": "e1"}, "e2": {"link": "X"}}, {"e1": {"link": "M"}, "e2": {"link": "Y"}}, {}, []),
        # alias names L, own name names M: only L
        (
            {"e2": {"link": "L", "alias": "e1"}},
            {"e2": {"link": "L"}, "e1": {"link": "L"}},
            {"R1": {"e1": "e2"}},
            [],
        ),
        # two actual interfaces with the same alias: the first one
        (
            {"g1": {"link": "L", "alias": "e1"}, "g2": {"link": "L", "alias": "e1"}},
            {"e1": {"link": "L"}},
            {"R1": {"e1": "g1"}},
            [],
        ),
        # missing links on either side
        (
            {"g0": {"alias": "e1"}, "g1": {"link": "L", "alias": "e1"}},
            {"e0": {}, "e1": {"link": "L"}},
            {"R1": {"e1": "g1"}},
            [ACTUAL_NO_LINK.format("a1", "g0"), LOGICAL_NO_LINK.format("R1", "e0")],
        ),
        # links that are not texts compare as values
        (
            {"g1": {"link": 5, "alias": "e1"}},
            {"e0": {}, "e1": {"link": 5.0}},
            {"R1": {"e1": "g1"}},
            [LOGICAL_NO_LINK.format("R1", "e0")],
        ),
        # a logical device without bindings has no entry
        ({"g1": {"link": "L"}}, {"e1": {"link": "L"}}, {}, []),
    ],
)
def test_bindings(make, lines, actual, logical, expected, logged):
    orch = make(testbed=tb(actual), logical=tb(logical, "R1"), xref={"a1": "R1"})
    orch._populate_intf_name_xref()
    assert orch.dev_intf_xref == expected
    assert [text for _, text in lines()] == logged


def test_an_actual_interface_is_bound_once_and_a_logical_one_once(make):
    actual = {"a1": {"interfaces": {"e1": {"link": "L"}}}, "a2": {"interfaces": {"e1": {"link": "L"}}}}
    logical = {"R1": {"interfaces": {"e1": {"link": "L"}}}}
    orch = make(testbed={"topology": actual}, logical={"topology": logical}, xref={"a1": "R1", "a2": "R1"})
    orch._populate_intf_name_xref()
    assert orch.dev_intf_xref == {"R1": {"e1": "e1"}}


def test_missing_levels_and_unindexable_testbeds(make, lines):
    orch = make(
        testbed={"topology": {"a2": {"interfaces": {"g1": {"link": "L"}, "g2": {"link": "M"}}}}},
        logical={"devices": {}},
        xref={"a1": "R1", "a2": "R2"},
    )
    orch._populate_intf_name_xref()
    assert orch.dev_intf_xref == {}
    assert [text for _, text in lines()] == [
        "Found no interfaces for actual device a1 in testbed configuration",
        ACTUAL_NO_LINK.format("a2", "g1"),
        ACTUAL_NO_LINK.format("a2", "g2"),
    ]
    orch.testbed_config = ["not", "a", "mapping"]
    orch._populate_intf_name_xref()
    assert [text for _, text in lines()][3:] == ["No testbed configuration found."] * 2


def test_rebuilt_from_scratch_and_stable(make):
    orch = make(
        testbed=tb({"g1": {"link": "L", "alias": "e1"}}),
        logical=tb({"e1": {"link": "L"}}, "R1"),
        xref={"a1": "R1"},
        intf_xref={"old": {"x": "y"}},
    )
    orch._populate_intf_name_xref()
    first = orch.dev_intf_xref
    orch._populate_intf_name_xref()
    assert first == orch.dev_intf_xref == {"R1": {"e1": "g1"}}
    assert first is not orch.dev_intf_xref


def test_interfaces_that_are_no_mapping_fail(make):
    orch = make(testbed=tb(["g1"]), logical=tb({}, "R1"), xref={"a1": "R1"})
    with pytest.raises(AttributeError):
        orch._populate_intf_name_xref()


def test_a_logical_entry_that_cannot_be_read_ends_the_device_where_the_walk_meets_it(make, lines):
    # e1 binds first; then the broken e2 ends the device's walk
    actual = {"g1": {"link": "L", "alias": "e1"}, "g2": {"link": "L", "alias": "e3"}}
    logical = {"e1": {"link": "L"}, "e2": None, "e3": {"link": "L"}}
    orch = make(testbed=tb(actual), logical=tb(logical, "R1"), xref={"a1": "R1"})
    orch._populate_intf_name_xref()
    assert orch.dev_intf_xref == {"R1": {"e1": "g1"}}
    assert [text for _, text in lines()] == ["No testbed configuration found."]


class AskedMeta(type):
    """Records each time `__missing__` is asked of it."""

    asked = []

    def __getattr__(cls, name):
        if name == "__missing__":
            AskedMeta.asked.append(name)
        raise AttributeError(name)


class DefaultDict(collections.defaultdict):
    pass


class MetaDict(dict, metaclass=AskedMeta):
    pass


@pytest.mark.parametrize(
    "kind",
    [collections.defaultdict, DefaultDict, MetaDict],
    ids=["own __missing__", "inherited __missing__", "metaclass __getattr__"],
)
def test_reading_the_alias_does_not_add_one(make, kind):
    intf = kind(str, link="L") if kind is not MetaDict else kind(link="L")
    orch = make(testbed=tb({"e1": intf}), logical=tb({"e1": {"link": "L"}}, "R1"), xref={"a1": "R1"})
    orch._populate_intf_name_xref()
    assert orch.dev_intf_xref == {"R1": {"e1": "e1"}} and "alias" not in intf
    # `__missing__` is looked for as item access looks for it: not through the metaclass
    assert AskedMeta.asked == []


class InterruptOnce(collections.UserDict):
    """A logical interface entry whose first read of its link raises an
    interrupt (Control-C arriving in the user's mapping code)."""

    def __init__(self, interrupt, **items):
        super().__init__(**items)
        self.interrupt = interrupt

    def __getitem__(self, key):
        if key == "link" and self.interrupt:
            interrupt, self.interrupt = self.interrupt, None
            raise interrupt()
        return super().__getitem__(key)


class InterruptOnHash:
    """An actual interface name that is hashed only when the cross-reference
    records it; that hash raises an interrupt."""

    armed = False

    def __init__(self, interrupt):
        self.interrupt = interrupt

    def __hash__(self):
        if InterruptOnHash.armed:
            raise self.interrupt()
        return 1


class Touched(collections.UserDict):
    """Counts the reads of its items."""

    reads = 0

    def __getitem__(self, key):
        Touched.reads += 1
        return super().__getitem__(key)


class InterfacesArmingTheHash(collections.UserDict):
    """Actual interfaces whose names are not hashed while they are walked."""

    def items(self):
        InterruptOnHash.armed = True
        return [(name, intf) for name, intf in self.data]


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize(
    "where",
    ["reading a logical interface's link", "hashing an actual interface name"],
)
def test_an_interrupt_in_user_code_passes(make, interrupt, where):
    if where == "reading a logical interface's link":
        actual = tb({"g1": {"link": "L", "alias": "e1"}})
        logical = tb({"e1": InterruptOnce(interrupt, link="L")}, "R1")
    else:
        InterruptOnHash.armed = False
        interfaces = InterfacesArmingTheHash()
        # the walk reads the next interface only if the error was left pending
        interfaces.data = [(InterruptOnHash(interrupt), {"link": "L", "alias": "e1"}), ("g2", Touched(link="M"))]
        actual = {"topology": {"a1": {"interfaces": interfaces}}}
        logical = tb({"e1": {"link": "L"}}, "R1")
    orch = make(testbed=actual, logical=logical, xref={"a1": "R1"})
    Touched.reads = 0
    with pytest.raises(interrupt):
        orch._populate_intf_name_xref()
    assert Touched.reads == 0
