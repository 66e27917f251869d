"""The merge with any key and path Python takes: a key that is no plain text
(a lone surrogate, as a byte of a file that is not UTF-8 becomes, a number,
a tuple, a str subclass, a text holding "/") merges as any other and names
its path in the conflict warning; a path that is not a text fails where
`path + "/" + str(key)` would, with Python's error. No text shows the words
of the binding library."""

import pytest

START = ("DEBUG", "Merging orchestrator-generated content into testbed topology ...")
CONFLICT = "Testbed configuration merge conflict resolved.\nReplacing path={} : old value={}, new value={}."


class Text(str):
    """A str subclass, as a YAML loader or a plug-in may hand over."""


def conflict(path, old, new):
    return ("WARNING", CONFLICT.format(path, old, new))


@pytest.fixture(params=["direct", "override"])
def merging(request, make, plugin):
    """An orchestrator whose merge is the base's own, or a plug-in's
    override that hands every level to the base."""
    if request.param == "direct":
        return make()

    def merge(self, **kwargs):
        return super(type(self), self)._merge_testbed_configs(**kwargs)

    return make(cls=plugin(_merge_testbed_configs=merge))


KEYS = [
    pytest.param("\udcff", "\udcff", id="lone surrogate"),
    pytest.param("eth\udce9", "eth\udce9", id="escaped byte in a name"),
    pytest.param(7, "7", id="int"),
    pytest.param((1, "a"), "(1, 'a')", id="tuple"),
    pytest.param(Text("R1"), "R1", id="str subclass"),
    pytest.param("Ethernet1/1", "Ethernet1/1", id="slash"),
]


@pytest.mark.parametrize("key, shown", KEYS)
@pytest.mark.parametrize("above", [(), ("a",), ("a", "b")], ids=["depth 1", "depth 2", "depth 3"])
def test_any_key_merges_and_names_its_path(merging, lines, key, shown, above):
    def nest(value):
        for outer in reversed(above):
            value = {outer: value}
        return value

    user, orchestrator = nest({key: "new", "kept": 1}), nest({key: "old", "other": 2})
    merging._merge_testbed_configs(from_items=user, to_items=orchestrator)
    assert orchestrator == nest({key: "new", "other": 2, "kept": 1})
    path = "".join("/" + part for part in above) + "/" + shown
    assert lines() == [START, conflict(path, "old", "new")]


@pytest.mark.parametrize("key", ["token\udcff", "\udcffPassword", "api_key\udce9"])
def test_a_secret_looking_key_with_an_escaped_byte_is_masked(merging, lines, key):
    user, orchestrator = {"devices": {"R1": {key: "new-secret"}}}, {"devices": {"R1": {key: "old-secret"}}}
    merging._merge_testbed_configs(from_items=user, to_items=orchestrator)
    assert orchestrator == user
    assert lines() == [START, conflict("/devices/R1/" + key, "******", "******")]


def test_a_str_subclass_names_the_devices_section(merging):
    user = {Text("devices"): {"R1": {"x": 1}, "R2": {"x": 2}}}
    orchestrator = {"devices": {"R2": {}}}
    merging.logical_devices, merging.actual_devices = ["R1", "R2"], ["R2"]
    merging._merge_testbed_configs(from_items=user, to_items=orchestrator)
    assert orchestrator == {"devices": {"R2": {"x": 2}}}


class Unprintable:
    """A key whose text cannot be made."""

    def __str__(self):
        raise ValueError("no text for this key")


def test_a_key_whose_text_fails_fails_the_merge_with_its_own_error(merging):
    key = Unprintable()
    with pytest.raises(ValueError, match="^no text for this key$"):
        merging._merge_testbed_configs(from_items={key: {"x": 1}}, to_items={key: {"x": 2}})


NOT_ADDABLE = "unsupported operand type(s) for +: '{}' and 'str'"

PATHS = [
    # a level whose path is no text fails where it adds a key to it
    pytest.param(123, TypeError, NOT_ADDABLE.format("int"), [], id="int"),
    pytest.param(None, TypeError, NOT_ADDABLE.format("NoneType"), [START], id="None at the top"),
    pytest.param(b"/x", TypeError, "can't concat str to bytes", [], id="bytes"),
    pytest.param(1.5, TypeError, NOT_ADDABLE.format("float"), [], id="float"),
    pytest.param(["/a"], TypeError, 'can only concatenate list (not "str") to list', [], id="list"),
    # texts merge, their keys added to them
    pytest.param("/\udcff", None, None, [conflict("/\udcff/a/b", 2, 1)], id="lone surrogate"),
    pytest.param(Text("/p"), None, None, [conflict("/p/a/b", 2, 1)], id="str subclass"),
    pytest.param(Text(""), None, None, [START, conflict("/a/b", 2, 1)], id="empty str subclass is the top"),
]


@pytest.mark.parametrize("path, error, text, logged", PATHS)
def test_a_path_is_taken_as_python_takes_it(merging, lines, path, error, text, logged):
    user, orchestrator = {"a": {"b": 1}}, {"a": {"b": 2}}
    if error:
        with pytest.raises(error) as raised:
            merging._merge_testbed_configs(from_items=user, to_items=orchestrator, path=path)
        assert str(raised.value) == text
        assert orchestrator == {"a": {"b": 2}}
    else:
        merging._merge_testbed_configs(from_items=user, to_items=orchestrator, path=path)
        assert orchestrator == user
    assert lines() == logged


@pytest.mark.parametrize("path", [123, None, b"/x"])
def test_a_path_that_is_no_text_is_not_read_where_no_key_is_added_to_it(merging, path):
    user, orchestrator = {"a": {"b": 1}, "c": 2}, {"d": 3}
    merging._merge_testbed_configs(from_items=user, to_items=orchestrator, path=path)
    assert orchestrator == {"d": 3, "a": {"b": 1}, "c": 2} and orchestrator["a"] is user["a"]


@pytest.mark.parametrize(
    "path, logged",
    [
        pytest.param(123, conflict(123, "y", "x"), id="int"),
        pytest.param("/r/k\udcff", conflict("/r/k\udcff", "y", "x"), id="lone surrogate"),
        pytest.param("/token\udcff/k", conflict("/token\udcff/k", "******", "******"), id="secret-looking part"),
    ],
)
def test_a_plain_level_below_the_top_writes_under_the_parents_key(make, lines, path, logged):
    value = "x"
    from_parent, to_parent = {"k\udcff": value, "other": "n"}, {"k\udcff": "y", "other": "o"}
    make()._merge_testbed_configs(
        from_items_parent=from_parent, from_items=value, to_items_parent=to_parent, to_items="y", path=path
    )
    assert to_parent == {"k\udcff": "x", "other": "o"}
    assert lines() == [logged]


@pytest.mark.parametrize(
    "path, error, text",
    [
        pytest.param(123, AttributeError, "'int' object has no attribute 'rsplit'", id="int"),
        pytest.param("/r/gone\udcff", KeyError, "'gone\\udcff'", id="lone surrogate"),
    ],
)
def test_a_plain_level_whose_key_is_only_in_its_path(make, path, error, text):
    """No parent holds the value: the key is the path's last part, as
    `path.rsplit("/", 1)[-1]` gives it."""
    from_parent, to_parent = {"other": "n"}, {"other": "o"}
    with pytest.raises(error) as raised:
        make()._merge_testbed_configs(
            from_items_parent=from_parent, from_items="x", to_items_parent=to_parent, to_items="y", path=path
        )
    assert str(raised.value) == text
