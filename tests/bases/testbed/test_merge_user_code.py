"""The merge while user code runs inside it: mappings whose items are not
pairs, attributes that fail, overrides that run in several threads at once
or start other merges, keys whose comparison changes the data."""

import collections.abc
import threading

import pytest

WAIT = 10
CONFLICT = "Testbed configuration merge conflict resolved.\nReplacing path={} : old value={}, new value={}."


def python_unpack_error(value):
    try:
        _key, _value = value
    except (TypeError, ValueError) as error:
        return type(error), str(error)
    raise AssertionError("unpacked")


class ItemsMapping(collections.abc.MutableMapping):
    """A mapping whose `items()` yields what the test gives; its keys read
    what `data` holds."""

    def __init__(self, items, **data):
        self._items, self._data = items, data

    def items(self):
        return iter(self._items)

    def __getitem__(self, key):
        return self._data[key]

    def __setitem__(self, key, value):
        raise AssertionError("written")

    def __delitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0


@pytest.mark.parametrize("item", [("a", 1, 2), ("a",), 7, None, "abc"], ids=repr)
def test_items_that_are_not_pairs_fail_as_unpacking_fails(make, item):
    with pytest.raises((TypeError, ValueError)) as raised:
        make()._merge_testbed_configs(from_items=ItemsMapping([item]), to_items={})
    assert (type(raised.value), str(raised.value)) == python_unpack_error(item)


def test_items_given_as_lists_or_iterators_are_pairs(make):
    orchestrator = {}
    make()._merge_testbed_configs(from_items=ItemsMapping([["a", 1], iter(("b", 2))], a=1, b=2), to_items=orchestrator)
    assert orchestrator == {"a": 1, "b": 2}


class ReadOnly(collections.abc.Mapping):
    """A mapping that is no mutable mapping (merged as a plain value); its
    `items` member fails with the given error."""

    def __init__(self, error):
        self.error = error

    @property
    def items(self):
        raise self.error

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0

    def __repr__(self):
        return "ReadOnly()"


def shown_in_the_warning(value):
    """The conflict warning shows the user's value (no mutable mapping, so
    merged as a plain value)."""
    return {"a": value}, {"a": "old"}


def shown_in_the_type_error(value):
    """The type error shows the user's mapping, masked as it holds a secret."""
    return {"a": {"password": "pw", "inner": value}}, {"a": "old"}


@pytest.mark.parametrize("case", [shown_in_the_warning, shown_in_the_type_error])
def test_a_failing_items_member_propagates(make, case):
    user, orchestrator = case(ReadOnly(RuntimeError("items broke")))
    with pytest.raises(RuntimeError, match="items broke"):
        make()._merge_testbed_configs(from_items=user, to_items=orchestrator)


def test_a_missing_items_member_means_no_mapping(make, lines):
    value = ReadOnly(AttributeError("items"))
    user, orchestrator = shown_in_the_warning(value)
    make()._merge_testbed_configs(from_items=user, to_items=orchestrator)
    assert orchestrator["a"] is value and ("WARNING", CONFLICT.format("/a", "old", "ReadOnly()")) in lines()
    user, orchestrator = shown_in_the_type_error(value)
    with pytest.raises(TypeError) as raised:
        make()._merge_testbed_configs(from_items=user, to_items=orchestrator)
    assert "'inner': ReadOnly()" in str(raised.value) and "'pw'" not in str(raised.value)


class NoGet(collections.abc.MutableMapping):
    """A plain store whose `get` member fails with the given error."""

    def __init__(self, error, **data):
        self.error, self.data = error, dict(data)

    @property
    def get(self):
        raise self.error

    def __getitem__(self, key):
        return self.data[key]

    def __setitem__(self, key, value):
        self.data[key] = value

    def __delitem__(self, key):
        del self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


@pytest.mark.parametrize("error, outcome", [(RuntimeError("get broke"), RuntimeError), (AttributeError, None)])
def test_the_alias_is_read_through_get_unless_the_mapping_has_none(make, error, outcome):
    section = NoGet(error, name="N")
    config = {"testbed": section}
    if outcome:
        with pytest.raises(outcome, match="get broke"):
            make()._testbed_name_alias_processing(logical_testbed_config=config)
    else:
        make()._testbed_name_alias_processing(logical_testbed_config=config)
        assert section.data == {"alias": "N"}


def levels_of(plugin, wait_at=None):
    """A plug-in whose override hands each level to the base with the path in
    capitals (so only the level handed over names the key), after `wait_at`
    (path -> callable) when given."""

    def merge(self, **kwargs):
        path = kwargs.get("path", "")
        if wait_at and path in wait_at:
            wait_at[path]()
        kwargs["path"] = path.upper()
        return super(type(self), self)._merge_testbed_configs(**kwargs)

    return plugin(_merge_testbed_configs=merge)


def same_value_twice():
    value = "v" * 3
    return {"a": value, "b": value}, {"a": "x", "b": "y"}


def test_each_level_names_its_key_while_another_thread_merges(make, plugin):
    a_inside, b_inside, a_done = threading.Event(), threading.Event(), threading.Event()
    failures = []

    def wait(event):
        if not event.wait(WAIT):
            failures.append("timed out")

    def first():
        a_inside.set()
        wait(b_inside)

    def second():
        b_inside.set()
        wait(a_done)

    from_a, to_a = same_value_twice()
    from_b, to_b = same_value_twice()

    def run_b():
        wait(a_inside)
        make(cls=levels_of(plugin, {"/b": second}))._merge_testbed_configs(from_items=from_b, to_items=to_b)

    other = threading.Thread(target=run_b)
    other.start()
    try:
        make(cls=levels_of(plugin, {"/b": first}))._merge_testbed_configs(from_items=from_a, to_items=to_a)
    finally:
        a_done.set()
        other.join(WAIT)
    assert not other.is_alive() and failures == []
    assert to_a == {"a": "vvv", "b": "vvv"} and to_b == {"a": "vvv", "b": "vvv"}
    # nothing of either walk is left behind for a later direct call
    from_parent, to_parent = same_value_twice()
    make()._merge_testbed_configs(
        from_items_parent=from_parent, from_items="vvv", to_items_parent=to_parent, to_items="y", path="/B"
    )
    assert to_parent == {"a": "vvv", "b": "y"}


def test_a_merge_started_from_user_code_inside_a_level_leaves_the_level_intact(make, plugin):
    nested = []

    class Reentering(str):
        """A value whose comparison first runs a whole merge of other data."""

        def __ne__(self, other):
            from_items, to_items = same_value_twice()
            make(cls=levels_of(plugin))._merge_testbed_configs(from_items=from_items, to_items=to_items)
            nested.append(to_items)
            return str.__ne__(self, other)

        __hash__ = str.__hash__

    value = Reentering("new")
    user, orchestrator = {"a": value, "b": value}, {"a": "old", "b": "older"}
    make(cls=levels_of(plugin))._merge_testbed_configs(from_items=user, to_items=orchestrator)
    assert orchestrator == {"a": "new", "b": "new"} and orchestrator["b"] is value
    assert nested == [{"a": "vvv", "b": "vvv"}] * 2


class Mutating:
    """A key whose comparison empties the mapping it is walked from."""

    def __init__(self, victim):
        self.victim = victim

    def __hash__(self):
        return hash("key")

    def __eq__(self, other):
        self.victim.clear()
        return other == "key"


def test_a_key_whose_comparison_changes_the_walked_mapping(make):
    user = {}
    key = Mutating(user)
    user[key] = {"x": 1}
    user["other"] = {"y": 2}
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        make()._merge_testbed_configs(from_items=user, to_items={"key": {"x": 0}})
