"""The handler's answers do not depend on the form of its inputs: texts
outside ASCII, tuples for the index, text subclasses, values too short to
share the ASCII path, non-text index items all give what Python's own
string operations give."""

import pytest

from vantu.tidyrig.loader.markup import TidyrigMarkupProcessor

RAW_CONFIG = {
    "devices": {"R1": {"os": "iosxe", "name": "Zürich"}, "Rü": {"os": "nxos"}},
    "one": "1",
    "empty": "",
    "two": "ab",
    "wide": "路由器",
}


class FakeTestbed:
    def __init__(self, raw_config):
        self.raw_config = raw_config


class Text(str):
    """A text whose own `replace` answers: the handler must call it."""

    def replace(self, old, new, count=-1):
        return "Text.replace(%s, %s)" % (old, new)


def answer(data, index):
    proc = TidyrigMarkupProcessor(testbed=FakeTestbed(RAW_CONFIG))
    match = proc.match_reference_markup(data)
    return proc.p_reference_markup(match, data, index)


@pytest.mark.parametrize(
    "data, index, expected",
    [
        ("é %{testbed.devices.R1.os} é", ["cleaners"], "é iosxe é"),
        ("at %{testbed.devices.R1.name}", ["cleaners"], "at Zürich"),
        ("%{testbed.wide}/%{testbed.wide}", ["cleaners"], "路由器/路由器"),
        ("%{testbed.self.os}", ["devices", "Rü"], "nxos"),
        ("%{testbed.self.os}-x", ("devices", "R1", "images"), "iosxe-x"),
        ("%{testbed.self.R1.os}", ("devices",), "iosxe"),
        ("%{testbed.one}", ["cleaners"], "1"),
        ("%{testbed.empty}", ["cleaners"], ""),
        ("<%{testbed.empty}>", ["cleaners"], "<>"),
        ("%{testbed.two}%{testbed.two}|%{testbed.two}", ["cleaners"], "abab|ab"),
        ("%{ testbed.two }", ["cleaners"], "ab"),
    ],
)
def test_answers_match_pythons_string_operations(data, index, expected):
    assert answer(data, index) == expected
    assert type(answer(data, index)) is str


def test_text_subclass_data_uses_its_own_replace():
    assert answer(Text("x %{testbed.two}"), ["cleaners"]) == "Text.replace(%{testbed.two}, ab)"


@pytest.mark.parametrize("index", [["devices", 5], ("devices", None)])
def test_non_text_index_items_fail_as_the_join_does(index):
    with pytest.raises(TypeError) as info:
        answer("%{testbed.self.os}", index)
    assert str(info.value) == "sequence item 1: expected str instance, %s found" % type(index[1]).__name__
