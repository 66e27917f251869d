"""Tests of the framework markup processor stand-in
(vantu.topology.loader.markup.TestbedMarkupProcessor)."""

import pytest

from vantu.topology.loader.markup import TestbedMarkupProcessor as MarkupProcessor
from vantu.utils import utils
from vantu.utils.yaml.exceptions import MarkupError


def test_match_reference_markup_groups():
    processor = MarkupProcessor()
    text = "boot %{ devices.R1.image } now"
    match = processor.match_reference_markup(text)
    assert match.group(0) == "%{ devices.R1.image }"
    assert match.group(2) == "devices.R1.image"
    assert text[match.start(2) : match.end(2)] == "devices.R1.image"


@pytest.mark.parametrize("value", ["no markup", "%{}", "%{a.b", "{a.b}", "% {a.b}", 5, None, ["%{a}"]])
def test_match_reference_markup_finds_nothing(value):
    assert not MarkupProcessor().match_reference_markup(value)


def test_process_resolves_text_values_against_the_document_in_place():
    document = {
        "defaults": {"server": "10.0.0.1", "port": 69, "flags": ["a", "b"]},
        "devices": {
            "R1": {
                "url": "tftp://%{defaults.server}:%{defaults.port}/img",
                "again": "%{defaults.server} and %{defaults.server}",
                "list": ["%{defaults.flags}", 7, None],
                "both": "%{devices.R1.url}",
            }
        },
    }
    devices = document["devices"]
    result = MarkupProcessor(document=document).process(document, [])
    assert result is document and document["devices"] is devices
    r1 = document["devices"]["R1"]
    assert r1["url"] == "tftp://10.0.0.1:69/img"
    assert r1["again"] == "10.0.0.1 and 10.0.0.1"
    assert r1["list"] == ["['a', 'b']", 7, None]
    assert r1["both"] == "tftp://10.0.0.1:69/img"


def test_a_substituted_value_holding_a_markup_is_resolved_in_a_later_round():
    document = {"a": "%{b}", "b": "x-%{c}", "c": "end", "text": "[%{a}]"}
    processor = MarkupProcessor(document=document)
    assert processor.process("[%{a}]", ["text"]) == "[x-end]"


@pytest.mark.parametrize(
    "document, text",
    [
        ({"a": {"b": 1}}, "%{a.c}"),
        ({"a": {"b": 1}}, "%{x}"),
        ({"a": [1, 2]}, "%{a.5}"),
    ],
)
def test_unresolvable_markup_raises_markup_error_caused_by_the_lookup(document, text):
    with pytest.raises(MarkupError) as caught:
        MarkupProcessor(document=document).process({"devices": {"R1": {"v": text}}}, [])
    message = str(caught.value)
    assert "devices.R1.v" in message and text in message
    assert isinstance(caught.value.__cause__, KeyError)


def test_circular_references_end_in_markup_error():
    document = {"a": "%{b}", "b": "%{a}!"}
    with pytest.raises(MarkupError):
        MarkupProcessor(document=document, max_passes=20).process("%{a}", [])


def test_no_document_is_a_markup_error():
    with pytest.raises(MarkupError):
        MarkupProcessor().process("%{a}", [])


class RecordingProcessor(MarkupProcessor):
    """Records the handler calls; answers "x" to the path "known"."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    def p_reference_markup(self, match, data, index, locations=None):
        self.calls.append((match.group(0), data, list(index), locations))
        if match.group(2) == "known":
            return data.replace(match.group(0), "x")
        return data  # no progress


def test_handler_gets_match_text_index_and_locations_for_each_markup():
    locations = object()
    processor = RecordingProcessor()
    data = {"cleaners": {"c1": {"args": ["%{known}/%{known}"]}}, "n": "%{known}"}
    processor.process(data, ["top"], locations=locations)
    assert data == {"cleaners": {"c1": {"args": ["x/x"]}}, "n": "x"}
    assert processor.calls == [
        ("%{known}", "%{known}/%{known}", ["top", "cleaners", "c1", "args", "0"], locations),
        ("%{known}", "%{known}", ["top", "n"], locations),
    ]


def test_loop_stops_when_the_handler_makes_no_progress():
    processor = RecordingProcessor()
    assert processor.process("%{unknown} %{known}", []) == "%{unknown} %{known}"
    assert len(processor.calls) == 1


class TestbedAwareProcessor(MarkupProcessor):
    """Built the way the package's clean-file markup processor builds on the
    base: its own keyword, everything else to the base; "testbed." paths are
    answered from the testbed, the rest handed to the base unchanged."""

    def __init__(self, *args, testbed=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.testbed = testbed

    def p_reference_markup(self, match, data, index, locations=None):
        if not match:
            return None
        path = match.group(2)
        if not (path.startswith("testbed.") and self.testbed):
            return super().p_reference_markup(match=match, data=data, index=index, locations=locations)
        if path.startswith("testbed.self."):
            if index[0] != "devices":
                raise MarkupError("Keyword 'self' can only be used within 'devices' section")
            path = path.replace("testbed.self", ".".join(index[:2]), 1)
        else:
            path = path.replace("testbed.", "", 1)
        value = str(utils.chainget(self.testbed, path))
        inner = self.match_reference_markup(value)
        if inner:
            value = value.replace(value[inner.start(2) : inner.end(2)], "testbed.{}".format(inner.group(2)))
        return data.replace(match.group(0), value)


def test_a_testbed_aware_subclass_works_on_top_of_the_base_loop():
    testbed = {"devices": {"R1": {"os": "iosxe", "peer": "%{devices.R2.os}"}, "R2": {"os": "nxos"}}}
    clean = {
        "images": {"base": "/img"},
        "devices": {"R1": {"image": "%{images.base}/%{testbed.self.os}.bin", "peer": "%{testbed.self.peer}"}},
    }
    processor = TestbedAwareProcessor(document=clean, testbed=testbed)
    processor.process(clean, [])
    assert clean["devices"]["R1"] == {"image": "/img/iosxe.bin", "peer": "nxos"}

    with pytest.raises(MarkupError):
        TestbedAwareProcessor(document={}, testbed=testbed).process({"cleaners": {"v": "%{testbed.self.os}"}}, [])
