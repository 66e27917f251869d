"""The YAML reads of the stand-ins (testbed loader, clean-file loader,
settings file) parse with libyaml's loader where PyYAML has it, build the
same values as the pure-Python loader, and show the same errors."""

from pathlib import Path

import pytest
import yaml

from vantu.settings import get_setting
from vantu.tidyrig.loader import TidyrigFileLoader
from vantu.topology import loader as testbed_loader
from vantu.utils.yaml import Loader, LoadError, safe_load

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

pytestmark = pytest.mark.skipif(not hasattr(yaml, "CSafeLoader"), reason="PyYAML here was built without libyaml")


@pytest.fixture
def loaders_made(monkeypatch):
    """Counts the loader objects of each kind that are made."""
    made = {"libyaml": 0, "pure": 0}

    def counting(kind, init):
        def __init__(self, *args, **kwargs):
            made[kind] += 1
            init(self, *args, **kwargs)

        return __init__

    monkeypatch.setattr(yaml.CSafeLoader, "__init__", counting("libyaml", yaml.CSafeLoader.__init__))
    monkeypatch.setattr(yaml.SafeLoader, "__init__", counting("pure", yaml.SafeLoader.__init__))
    return made


def read_testbed(tmp_path, monkeypatch):
    return testbed_loader.load(str(EXAMPLES / "lab" / "testbed.yaml"))


def read_clean_file(tmp_path, monkeypatch):
    path = tmp_path / "clean.yaml"
    path.write_text("cleaners: {}\ndevices:\n  R1: {images: [a.bin]}\n")
    return TidyrigFileLoader(testbed=None).load(str(path))


def read_settings_file(tmp_path, monkeypatch):
    path = tmp_path / "settings.yaml"
    path.write_text("mail_domain: lab.test\n")
    monkeypatch.setenv("VANTU_SETTINGS_FILE", str(path))
    monkeypatch.delenv("VANTU_MAIL_DOMAIN", raising=False)
    return get_setting("mail_domain")


@pytest.mark.parametrize("read", [read_testbed, read_clean_file, read_settings_file])
def test_each_read_parses_with_libyaml(tmp_path, monkeypatch, loaders_made, read):
    assert read(tmp_path, monkeypatch)
    assert loaders_made == {"libyaml": 1, "pure": 0}


def pure(monkeypatch):
    monkeypatch.setattr(Loader, "fast_loader", None)


GENERATED = "".join(
    "  R%d: {type: router, alias: 'dut %d', n: %d, on: yes, x: 0x1f, t: 2024-01-05, f: .5, e: ~, l: [a, {b: c}]}\n"
    % (n, n, n)
    for n in range(200)
)


@pytest.mark.parametrize(
    "text",
    [
        (EXAMPLES / "lab" / "testbed.yaml").read_text(),
        (EXAMPLES / "lab" / "clean.yaml").read_text(),
        (EXAMPLES / "netlab" / "logical.yaml").read_text(),
        "devices:\n" + GENERATED,
        "a: &x {k: [1, 2]}\nb: *x\nc: |\n  two\n  lines\nd: >-\n  folded\n  text\n'e f': \"\\u00e9\\t\"\n",
    ],
    ids=["lab testbed", "lab clean file", "netlab logical testbed", "generated", "aliases and scalars"],
)
def test_both_loaders_build_the_same_values(monkeypatch, text):
    fast = Loader().load(text)
    pure(monkeypatch)
    assert Loader().load(text) == fast


def shown(text):
    try:
        Loader().load(text)
    except LoadError as error:
        return str(error)
    pytest.fail("the broken YAML loaded")


@pytest.mark.parametrize(
    "text, where",
    [
        ("a: 1\nb\nc: 2\n", "line 3, column 1"),
        ("a:\n  b: 1\n c: 2\n", "line 3, column 2"),
        ("a:\n\tb: 1\n", "line 2, column 1"),
        ('a: "abc\nb: 1\n', "line 3, column 1"),
        ("a: [1, 2\nb: 3\n", "line 2, column 2"),
        ("a: *nope\n", "line 1, column 4"),
        ("a: &x 1\nb: &x 2\n", "line 2, column 4"),
        ("a: !foo 1\n", "line 1, column 4"),
        ("a: b\x01c\n", "position 4"),
        ("a: 1\n---\nb: 2\n", "line 2, column 1"),
        ("a: b: c\n", "line 1, column 5"),
        ('a: "\\q"\n', "line 1, column 6"),
        ("a: \udcff\n", "position 3"),
        ("%YAML 2.0\n---\na: 1\n", "line 1, column 1"),
        ("- a\nb: 1\n", "line 2, column 1"),
    ],
    ids=[
        "missing colon",
        "indentation",
        "tab",
        "unclosed quote",
        "unclosed flow",
        "undefined alias",
        "duplicate anchor",
        "unknown tag",
        "control character",
        "two documents",
        "nested mapping value",
        "unknown escape",
        "lone surrogate",
        "YAML version",
        "list then mapping",
    ],
)
def test_broken_yaml_shows_what_the_pure_loader_shows(monkeypatch, text, where):
    fast = shown(text)
    pure(monkeypatch)
    assert fast == shown(text)
    assert where in fast


def test_a_stream_keeps_its_name_in_the_error(tmp_path):
    """The settings file is read as a stream: its errors name the file."""
    path = tmp_path / "settings.yaml"
    path.write_text("mail_domain: lab.test\nsmtp_host\nsmtp_port: 25\n")
    errors = []
    for load in (safe_load, yaml.safe_load):
        with open(path) as stream, pytest.raises(yaml.YAMLError) as caught:
            load(stream)
        errors.append(str(caught.value))
    assert errors[0] == errors[1]
    assert '"%s", line 3, column 1' % path in errors[0]


def test_without_libyaml_the_pure_loader_reads(fresh):
    fresh(
        """
        import yaml
        del yaml.CSafeLoader
        from vantu.utils.yaml import Loader, safe_load
        assert Loader.fast_loader is None
        assert Loader().load("a: [1, {b: c}]\\n") == {"a": [1, {"b": "c"}]}
        assert safe_load("- x\\n") == ["x"]
        """
    )


@pytest.mark.parametrize(
    "text, constructed",
    [("a: [1, 2]\n", [False]), ("a: [1, 2\n", []), ("a: *nowhere\n", [])],
    ids=["good", "broken", "bad alias"],
)
def test_the_collector_is_paused_during_a_load_and_left_as_it_was(monkeypatch, text, constructed):
    """A large document makes millions of containers at once: the collector
    waits for the end of the load, and runs again after it, whatever the
    load gave (a collector left off would let every reference cycle of the
    run pile up)."""
    import gc

    seen = []
    construct = yaml.constructor.SafeConstructor.construct_document

    def watching(self, node):
        seen.append(gc.isenabled())
        return construct(self, node)

    monkeypatch.setattr(yaml.constructor.SafeConstructor, "construct_document", watching)
    assert gc.isenabled()
    try:
        safe_load(text)
    except yaml.YAMLError:
        pass
    assert gc.isenabled()
    assert seen == constructed
    gc.disable()
    try:
        safe_load("a: 1\n")
        assert not gc.isenabled()
    finally:
        gc.enable()
