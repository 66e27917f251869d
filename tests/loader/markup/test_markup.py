"""The clean-file markup processor: testbed references (%{testbed.a.b.c}),
self references inside the device section (%{testbed.self.d.e.f}), the
fallback to the framework's processor, and the two markup errors."""

import pytest

import vantu.utils.utils as framework_utils
from vantu.tidyrig.loader.markup import TidyrigMarkupProcessor
from vantu.topology.loader.markup import TestbedMarkupProcessor
from vantu.utils.yaml.exceptions import MarkupError

SELF_OUTSIDE_DEVICES = "Keyword 'self' can only be used within 'devices' section:\nIndex: {}\nMarkup: {}"
KEY_MISSING = "Caught error while processing testbed markups: \nIndex: {}\nMarkup: {}\n"

RAW_CONFIG = {
    "testbed": {"name": "tb1"},
    "devices": {
        "R1": {
            "os": "iosxe",
            "port": 5,
            "up": True,
            "none": None,
            "images": ["a.bin", "b.bin"],
            "creds": {"user": "admin"},
        },
        "R2": {"os": "nxos"},
    },
    "links": {
        "ref": "%{devices.R2.os}",
        "two": "%{devices.R1.os} %{devices.R2.os}",
        "bare": "see %{devices.R2.os} or devices.R2.os",
    },
    "text": "plain",
}


class FakeTestbed:
    def __init__(self, raw_config):
        self.raw_config = raw_config


@pytest.fixture
def processor():
    return TidyrigMarkupProcessor(testbed=FakeTestbed(RAW_CONFIG))


@pytest.fixture
def base_calls(monkeypatch):
    """Replaces the framework processor's handler by a recorder that answers
    with a marker, so that the fallback path can be seen."""
    calls = []

    def recorder(self, *args, **kwargs):
        calls.append((self, args, kwargs))
        return "<base>"

    monkeypatch.setattr(TestbedMarkupProcessor, "p_reference_markup", recorder)
    return calls


def call(proc, data, index, **kwargs):
    match = proc.match_reference_markup(data)
    assert match, data
    return proc.p_reference_markup(match, data, index, **kwargs)


# --- module and class surface (load-time state: fresh interpreter) --------


def test_module_surface(fresh):
    out = fresh("""
        import inspect
        import vantu.tidyrig.loader.markup as m
        import vantu.utils.utils
        from vantu.topology.loader.markup import TestbedMarkupProcessor
        from vantu.utils.yaml.exceptions import MarkupError
        assert m.__doc__ == " Markup processing for clean YAML files. ", repr(m.__doc__)
        assert not hasattr(m, "__all__")
        assert not hasattr(m, "__tidyrig_infra__")
        assert m.utils is vantu.utils.utils
        assert m.TestbedMarkupProcessor is TestbedMarkupProcessor
        assert m.MarkupError is MarkupError
        P = m.TidyrigMarkupProcessor
        assert P.__bases__ == (TestbedMarkupProcessor,)
        assert P.__module__ == "vantu.tidyrig.loader.markup"
        assert P.__qualname__ == "TidyrigMarkupProcessor"
        assert P.__doc__ is None
        assert P.p_reference_markup.__doc__ == " Support for %{testbed.a.b.c} and %{testbed.self.d.e.f} "
        assert str(inspect.signature(P.p_reference_markup)) == "(self, match, data, index, locations=None)"
        assert str(inspect.signature(P.__init__)) == "(self, *args, testbed=None, **argv)"
        assert set(vars(P)) - {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"} == {
            "__init__", "p_reference_markup"}, vars(P)
        print("ok")
    """)
    assert out.stdout.strip() == "ok"


@pytest.mark.parametrize(
    "missing", ["vantu.utils.utils", "vantu.topology.loader.markup", "vantu.utils.yaml.exceptions"]
)
def test_load_fails_without_a_framework_piece(fresh, missing):
    out = fresh(f"""
        import sys
        sys.modules[{missing!r}] = None
        try:
            import vantu.tidyrig.loader.markup
        except ImportError as e:
            print("ImportError")
    """)
    assert out.stdout.strip() == "ImportError"


# --- constructor ------------------------------------------------------------


def test_constructor_hands_the_rest_to_the_base():
    tb = FakeTestbed(RAW_CONFIG)
    doc = {"a": 1}
    proc = TidyrigMarkupProcessor(doc, max_passes=7, testbed=tb)
    assert proc.document is doc
    assert proc.max_passes == 7
    assert proc.testbed is tb
    assert TidyrigMarkupProcessor().testbed is None


def test_constructor_testbed_is_keyword_only():
    # a second positional goes to the base (max_passes), not to testbed
    proc = TidyrigMarkupProcessor(None, 3)
    assert proc.max_passes == 3 and proc.testbed is None


def test_constructor_base_error_propagates_before_testbed_is_set():
    proc = TidyrigMarkupProcessor.__new__(TidyrigMarkupProcessor)
    with pytest.raises(TypeError):
        proc.__init__(bogus=1, testbed=FakeTestbed(RAW_CONFIG))
    assert not hasattr(proc, "testbed")


# --- fallback to the framework's processor ----------------------------------


class NoRawConfig:
    pass


@pytest.mark.parametrize(
    "testbed, data",
    [
        pytest.param(None, "%{testbed.devices.R1.os}", id="no-testbed"),
        pytest.param(None, "%{testbed.self.os}", id="no-testbed-self-outside-devices"),
        pytest.param(NoRawConfig(), "%{testbed.devices.R1.os}", id="raw-config-missing"),
        pytest.param(FakeTestbed({}), "%{testbed.devices.R1.os}", id="raw-config-empty"),
        pytest.param(FakeTestbed(None), "%{testbed.devices.R1.os}", id="raw-config-none"),
        pytest.param(FakeTestbed(RAW_CONFIG), "x %{devices.R1.os} y", id="not-testbed"),
        pytest.param(FakeTestbed(RAW_CONFIG), "%{testbed}", id="testbed-without-dot"),
        pytest.param(FakeTestbed(RAW_CONFIG), "%{testbedX.y}", id="testbed-prefix-only"),
    ],
)
def test_other_references_go_to_the_base(base_calls, testbed, data):
    proc = TidyrigMarkupProcessor(testbed=testbed)
    match = proc.match_reference_markup(data)
    index = ["cleaners", "c1", "key"]
    locations = object()
    assert proc.p_reference_markup(match, data, index, locations) == "<base>"
    assert len(base_calls) == 1
    self, args, kwargs = base_calls[0]
    assert self is proc and args == ()
    assert kwargs.keys() == {"match", "data", "index", "locations"}
    assert kwargs["match"] is match and kwargs["data"] is data
    assert kwargs["index"] is index and kwargs["locations"] is locations


def test_fallback_passes_default_locations(base_calls):
    proc = TidyrigMarkupProcessor()
    data = "%{a.b}"
    proc.p_reference_markup(match=proc.match_reference_markup(data), data=data, index=["x"])
    assert base_calls[0][2]["locations"] is None


@pytest.mark.parametrize("match", [None, False, ""])
def test_false_match_gives_none_and_calls_nothing(base_calls, match):
    class Exploding:
        def __bool__(self):
            raise AssertionError("testbed consulted")

    proc = TidyrigMarkupProcessor(testbed=Exploding())
    assert proc.p_reference_markup(match, "%{testbed.a}", ["devices"]) is None
    assert base_calls == []


def test_raw_config_read_error_propagates():
    class Broken:
        @property
        def raw_config(self):
            raise RuntimeError("unreadable")

    proc = TidyrigMarkupProcessor(testbed=Broken())
    with pytest.raises(RuntimeError, match="unreadable"):
        call(proc, "%{testbed.devices.R1.os}", ["cleaners"])


def test_raw_config_truth_test_error_propagates(base_calls):
    # only a missing member counts as "no content"; an attribute error raised
    # by the configuration's own truth test is not one
    class Odd(dict):
        def __bool__(self):
            raise AttributeError("no truth")

    proc = TidyrigMarkupProcessor(testbed=FakeTestbed(Odd()))
    with pytest.raises(AttributeError, match="no truth"):
        call(proc, "%{testbed.devices.R1.os}", ["cleaners"])
    assert base_calls == []


def test_testbed_truth_tested_before_raw_config(base_calls):
    class FalseTestbed(FakeTestbed):
        def __bool__(self):
            return False

    proc = TidyrigMarkupProcessor(testbed=FalseTestbed(RAW_CONFIG))
    assert call(proc, "%{testbed.devices.R1.os}", ["cleaners"]) == "<base>"


def test_subclass_calling_up_reaches_the_framework_processor(base_calls):
    # The base lookup starts after our class, not after type(self): a Python
    # subclass that overrides and calls up must not loop back into itself.
    class Plugin(TidyrigMarkupProcessor):
        def p_reference_markup(self, match, data, index, locations=None):
            return "plugin:" + super().p_reference_markup(match, data, index, locations)

    proc = Plugin(testbed=FakeTestbed(RAW_CONFIG))
    assert call(proc, "%{devices.R1.os}", ["x"]) == "plugin:<base>"
    assert call(proc, "%{testbed.devices.R1.os}", ["x"]) == "plugin:iosxe"
    assert len(base_calls) == 1


# --- testbed and self references ---------------------------------------------


@pytest.mark.parametrize(
    "data, index, expected",
    [
        ("%{testbed.devices.R1.os}", ["cleaners", "c1", "image"], "iosxe"),
        ("%{testbed.testbed.name}", ["cleaners"], "tb1"),
        ("%{testbed.devices.R1.port}", ["cleaners"], "5"),
        ("%{testbed.devices.R1.up}", ["cleaners"], "True"),
        ("%{testbed.devices.R1.none}", ["cleaners"], "None"),
        ("%{testbed.devices.R1.images}", ["cleaners"], "['a.bin', 'b.bin']"),
        ("%{testbed.devices.R1.creds}", ["cleaners"], "{'user': 'admin'}"),
        ("%{testbed.self.os}", ["devices", "R1", "images", "0"], "iosxe"),
        ("%{testbed.self.os}", ["devices", "R2"], "nxos"),
        ("%{testbed.self.port}", ["devices", "R1"], "5"),
        ("pre-%{testbed.devices.R1.os}-post", ["cleaners"], "pre-iosxe-post"),
        ("%{testbed.text} and %{testbed.text}", ["cleaners"], "plain and plain"),
        ("%{testbed.text} and %{testbed.devices.R1.os}", ["cleaners"], "plain and %{testbed.devices.R1.os}"),
    ],
)
def test_reference_is_answered_from_the_testbed(processor, data, index, expected):
    assert call(processor, data, index) == expected


DOTTED_NAMES = {
    "devices": {
        "r1.example.com": {"os": "iosxe", "custom": {"dir": "/srv/r1"}},
        "10.0.0.1": {"os": "nxos"},
        # what the name split at its dots would reach
        "r1": {"os": "other", "example": {"com": {"os": "split", "custom": {"dir": "/split"}}}},
    },
}


@pytest.mark.parametrize(
    "data, index, expected",
    [
        ("%{testbed.self.custom.dir}", ["devices", "r1.example.com"], "/srv/r1"),
        ("%{testbed.self.os}", ["devices", "r1.example.com", "images", "0"], "iosxe"),
        ("%{testbed.self.os}", ("devices", "10.0.0.1"), "nxos"),
        ("%{testbed.self.os}", ["devices", "r1"], "other"),
        # without self the path keeps its dotted rule
        ("%{testbed.devices.r1.example.com.os}", ["devices", "r1.example.com"], "split"),
        ("%{testbed.devices.r1.example.com.custom.dir}", ["cleaners"], "/split"),
    ],
)
def test_self_reference_takes_the_device_name_whole(data, index, expected):
    proc = TidyrigMarkupProcessor(testbed=FakeTestbed(DOTTED_NAMES))
    assert call(proc, data, index) == expected


@pytest.mark.parametrize(
    "data, index, expected",
    [
        ("%{testbed.self.os}", ["devices", "r1"], "other"),
        ("%{testbed.self.example.com.os}", ["devices", "r1", "images"], "split"),
        ("%{testbed.self.r1.os}", ["devices"], "other"),
    ],
)
def test_self_reference_of_an_undotted_name_is_dotted_text(monkeypatch, data, index, expected):
    # the framework's own chainget takes dotted text alone
    chainget = framework_utils.chainget
    seen = []

    def text_only(mapping, path):
        assert isinstance(path, str), path
        seen.append(path)
        return chainget(mapping, path)

    monkeypatch.setattr(framework_utils, "chainget", text_only)
    proc = TidyrigMarkupProcessor(testbed=FakeTestbed(DOTTED_NAMES))
    assert call(proc, data, index) == expected
    assert seen == [".".join(list(index[:2]) + [data[len("%{testbed.self.") : -1]])]


def test_self_reference_to_a_key_a_dotted_device_lacks_is_a_markup_error():
    proc = TidyrigMarkupProcessor(testbed=FakeTestbed(DOTTED_NAMES))
    with pytest.raises(MarkupError) as caught:
        call(proc, "%{testbed.self.port}", ["devices", "r1.example.com"])
    assert str(caught.value) == KEY_MISSING.format("devices.r1.example.com", "%{testbed.self.port}")
    assert isinstance(caught.value.__cause__, KeyError)


def test_self_with_one_item_index_uses_that_item():
    proc = TidyrigMarkupProcessor(testbed=FakeTestbed({"devices": {"os": "top"}}))
    assert call(proc, "%{testbed.self.os}", ["devices"]) == "top"


def test_testbed_self_without_dot_is_top_level_key():
    proc = TidyrigMarkupProcessor(testbed=FakeTestbed({"self": {"x": 1}, "devices": {}}))
    assert call(proc, "%{testbed.self}", ["cleaners", "c1"]) == "{'x': 1}"


def test_lookup_goes_through_module_utils_late(processor, monkeypatch):
    seen = []

    def chainget(mapping, path):
        seen.append((mapping, path))
        return "stub"

    monkeypatch.setattr(framework_utils, "chainget", chainget)
    assert call(processor, "%{testbed.self.os.testbed.self.x}", ["devices", "R1"]) == "stub"
    assert call(processor, "%{testbed.a.testbed.b}", ["cleaners"]) == "stub"
    # a self reference of a device whose name has no dot is dotted text;
    # only the first occurrence of the prefix is rewritten
    assert seen == [(RAW_CONFIG, "devices.R1.os.testbed.self.x"), (RAW_CONFIG, "a.testbed.b")]


def test_text_subclass_value_is_kept_as_is(processor, monkeypatch):
    class Text(str):
        def __str__(self):
            return "converted"

    monkeypatch.setattr(framework_utils, "chainget", lambda mapping, path: Text("orig"))
    assert call(processor, "%{testbed.a}", ["cleaners"]) == "orig"


@pytest.mark.parametrize(
    "path, expected",
    [
        pytest.param("links.ref", "%{testbed.devices.R2.os}", id="inner-reference"),
        pytest.param("links.two", "%{testbed.devices.R1.os} %{devices.R2.os}", id="only-first-inner"),
        pytest.param("links.bare", "see %{testbed.devices.R2.os} or testbed.devices.R2.os", id="path-text-outside"),
    ],
)
def test_inner_reference_reads_as_testbed_reference(processor, path, expected):
    assert call(processor, "%{testbed." + path + "}", ["cleaners"]) == expected


# --- errors -------------------------------------------------------------------


@pytest.mark.parametrize("index", [["cleaners", "c1", "image"], ["bringup"], ["device", "R1"]])
def test_self_outside_devices_raises_without_cause(processor, index, monkeypatch):
    monkeypatch.setattr(framework_utils, "chainget", lambda *a: pytest.fail("looked up"))
    with pytest.raises(MarkupError) as info:
        call(processor, "a %{testbed.self.os} b", index)
    err = info.value
    assert err.args == (SELF_OUTSIDE_DEVICES.format(".".join(index), "%{testbed.self.os}"),)
    assert err.__cause__ is None and err.__context__ is None


@pytest.mark.parametrize(
    "data, index, joined, cause",
    [
        ("%{testbed.devices.R9.os}", ["cleaners", "c1"], "cleaners.c1", KeyError),
        ("%{testbed.devices.R1.missing}", ["cleaners"], "cleaners", KeyError),
        ("%{testbed.nothing}", ["cleaners"], "cleaners", KeyError),
        ("%{testbed.self.missing}", ["devices", "R1", "x"], "devices.R1.x", KeyError),
        ("%{testbed.self.os}", ["devices", "R3"], "devices.R3", KeyError),
        ("%{testbed.self}", ["devices", "R1"], "devices.R1", KeyError),
        ("%{testbed.devices.R1.images.7}", ["cleaners"], "cleaners", KeyError),
        # a path that walks on through a value holding no keys
        ("%{testbed.self.none.store}", ["devices", "R1", "store"], "devices.R1.store", TypeError),
        ("%{testbed.text.x}", ["cleaners"], "cleaners", TypeError),
        ("%{testbed.self.port.x}", ["devices", "R1"], "devices.R1", TypeError),
        ("%{testbed.devices.R1.up.x}", ["cleaners"], "cleaners", TypeError),
        ("%{testbed.devices.R1.images.first}", ["cleaners"], "cleaners", TypeError),
    ],
    ids=[
        "device",
        "key",
        "top",
        "self key",
        "self device",
        "self bare",
        "list index",
        "through null",
        "through text",
        "through number",
        "through bool",
        "list by name",
    ],
)
def test_a_reference_to_nothing_raises_markup_error_from_it(processor, data, index, joined, cause):
    with pytest.raises(MarkupError) as info:
        call(processor, "x " + data, index)
    err = info.value
    assert err.args == (KEY_MISSING.format(joined, data),)
    assert type(err.__cause__) is cause
    assert err.__suppress_context__


def test_key_error_subclass_is_a_missing_key(processor, monkeypatch):
    class Missing(KeyError):
        pass

    raised = Missing("deep")

    def chainget(mapping, path):
        raise raised

    monkeypatch.setattr(framework_utils, "chainget", chainget)
    with pytest.raises(MarkupError) as info:
        call(processor, "%{testbed.a.b}", ["cleaners"])
    assert info.value.__cause__ is raised


@pytest.mark.parametrize("error", [ValueError("odd"), LookupError("near"), AttributeError("gone")])
def test_other_lookup_errors_propagate(processor, monkeypatch, error):
    def chainget(mapping, path):
        raise error

    monkeypatch.setattr(framework_utils, "chainget", chainget)
    with pytest.raises(type(error)) as info:
        call(processor, "%{testbed.a.b}", ["cleaners"])
    assert info.value is error


# --- through the framework's processing loop -----------------------------------


def test_clean_file_end_to_end():
    clean = {
        "cleaners": {"PyClean": {"module": "m", "devices": ["R1"], "note": "on %{testbed.testbed.name}"}},
        "devices": {
            "R1": {
                "images": ["%{testbed.self.os}.bin"],
                "port": "%{testbed.self.port}",
                "peer": "%{testbed.links.ref}",
            },
        },
        "local": "%{defaults.x}",
    }
    proc = TidyrigMarkupProcessor({"defaults": {"x": "from-document"}}, testbed=FakeTestbed(RAW_CONFIG))
    assert proc.process(clean, []) == {
        "cleaners": {"PyClean": {"module": "m", "devices": ["R1"], "note": "on tb1"}},
        "devices": {"R1": {"images": ["iosxe.bin"], "port": "5", "peer": "nxos"}},
        "local": "from-document",
    }


def test_end_to_end_self_outside_devices_fails():
    proc = TidyrigMarkupProcessor(testbed=FakeTestbed(RAW_CONFIG))
    with pytest.raises(MarkupError, match="Index: cleaners.PyClean.image\nMarkup: %{testbed.self.os}$"):
        proc.process({"cleaners": {"PyClean": {"image": "%{testbed.self.os}"}}}, [])
