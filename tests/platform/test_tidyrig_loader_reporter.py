"""Tests of the clean-file loader, the testbed loader and the clean reporter
stand-ins."""

import multiprocessing
import os
import sys
import types

import pytest
import yaml

from vantu.datastructures import TreeNode
from vantu.jobkit.email import TEST_RESULT_ROW
from vantu.jobkit.main import build_report_tree
from vantu.results import Failed, Passed, TestableId
from vantu.tidyrig.loader import TidyrigFileLoader
from vantu.tidyrig.reporter import TidyrigDeviceReporter, TidyrigReporter
from vantu.topology import loader as testbed_loader
from vantu.topology.loader.markup import TestbedMarkupProcessor
from vantu.utils.yaml import LoadError, MarkupError


class CleanerA:
    pass


class CleanerB:
    pass


class Orchestrator:
    pass


def write(path, text):
    path.write_text(text)
    return str(path)


@pytest.fixture
def no_compiled_markup(monkeypatch):
    # make the compiled processor unavailable whatever is installed
    monkeypatch.setitem(sys.modules, "vantu.tidyrig.loader.markup", None)


class TestCleanFileLoader:
    def test_merges_files_in_order_resolves_markups_and_classes(self, tmp_path, no_compiled_markup):
        module = __name__
        first = write(
            tmp_path / "a.yaml",
            f"""
cleaners:
  load:
    class: {module}.CleanerA
    devices: [R1]
    timeout: 10
devices:
  R1: {{images: ['%{{images.base}}/r1.bin'], keep: yes}}
images: {{base: /first}}
bringup:
  orch:
    class: {module}.Orchestrator
    log_level: debug
  second:
    class: no.such.Module
""",
        )
        second = write(
            tmp_path / "b.yaml",
            f"""
cleaners:
  load: {{timeout: 20}}
  apply: {{class: {module}.CleanerB}}
images: {{base: /second}}
""",
        )
        config = TidyrigFileLoader().load(first, second)
        assert config["cleaners"]["load"] == {"class": CleanerA, "devices": ["R1"], "timeout": 20}
        assert config["cleaners"]["apply"] == {"class": CleanerB}
        assert config["devices"]["R1"] == {"images": ["/second/r1.bin"], "keep": True}
        # only the first bringup section names a class that is resolved
        assert config["bringup"]["orch"]["class"] is Orchestrator
        assert config["bringup"]["second"]["class"] == "no.such.Module"

    def test_one_mapping_is_loaded_as_a_copy(self, no_compiled_markup):
        source = {"cleaners": {"c": {"class": f"{__name__}.CleanerA", "devices": ["R1"]}}, "devices": {"R1": {"x": 1}}}
        config = TidyrigFileLoader().load(source)
        assert config["cleaners"]["c"]["class"] is CleanerA
        assert source["cleaners"]["c"]["class"] == f"{__name__}.CleanerA"
        assert config["devices"] is not source["devices"]

    def test_no_files_gives_the_empty_sections(self):
        assert TidyrigFileLoader().load() == {"cleaners": {}, "devices": {}}

    @pytest.mark.parametrize(
        "text, error",
        [
            ("cleaners:\n  c: {class: no_such_module_xyz.Cleaner}\n", ImportError),
            (f"cleaners:\n  c: {{class: {__name__}.NoSuchCleaner}}\n", AttributeError),
            ("devices:\n  R1: {v: '%{missing.key}'}\n", MarkupError),
            ("- a list\n- at the top\n", LoadError),
            # only safe YAML: a python tag is refused, never constructed
            ("cleaners: {c: !!python/object/apply:os.system ['true']}\n", LoadError),
        ],
    )
    def test_errors_propagate(self, tmp_path, text, error, no_compiled_markup):
        path = write(tmp_path / "clean.yaml", text)
        with pytest.raises(error):
            TidyrigFileLoader().load(path)

    def test_image_sets_become_device_images_most_specific_kind_winning(self, no_compiled_markup):
        testbed = testbed_loader.load(
            {
                "devices": {
                    "R1": {"os": "iosxe", "platform": "cat9k", "groups": ["core"]},
                    "R2": {"os": "iosxe", "platform": "cat9k"},
                    "R3": {"os": "nxos"},
                }
            }
        )
        image_sets = {
            "os": {"iosxe": ["/os.bin"]},
            "platform": {"cat9k": ["/platform.bin"]},
            "group": {"core": ["/group.bin"]},
            "device": {"R2": ["/r2.bin"], "R9": ["/r9.bin"]},
        }
        config = TidyrigFileLoader(testbed=testbed).load({"devices": {"R1": {"other": 1}}}, image_sets=image_sets)
        assert config["devices"] == {
            "R1": {"other": 1, "images": ["/group.bin"]},
            "R2": {"images": ["/r2.bin"]},
            "R9": {"images": ["/r9.bin"]},
        }

    def test_uses_the_package_markup_processor_when_it_is_there(self, monkeypatch):
        created = []

        class FakeTidyrigMarkupProcessor(TestbedMarkupProcessor):
            def __init__(self, *args, testbed=None, **kwargs):
                super().__init__(*args, **kwargs)
                self.testbed = testbed
                created.append(self)

            def p_reference_markup(self, match, data, index, locations=None):
                if match.group(2) == "testbed.name":
                    return data.replace(match.group(0), self.testbed.name)
                return super().p_reference_markup(match=match, data=data, index=index, locations=locations)

        module = types.ModuleType("vantu.tidyrig.loader.markup")
        module.TidyrigMarkupProcessor = FakeTidyrigMarkupProcessor
        monkeypatch.setitem(sys.modules, "vantu.tidyrig.loader.markup", module)

        testbed = testbed_loader.load({"testbed": {"name": "lab7"}})
        config = TidyrigFileLoader(testbed=testbed).load(
            {"devices": {"R1": {"tag": "%{testbed.name}-%{devices.R1.n}", "n": 3}}}
        )
        assert config["devices"]["R1"]["tag"] == "lab7-3"
        assert len(created) == 1 and created[0].testbed is testbed


ALIAS_BOMB = (
    "names: {first: one}\nbomb:\n  l0: &l0 ['%{testbed.testbed.name}', '%{names.first}', x, x, x, x, x, x, x]\n"
    + "".join("  l%d: &l%d [%s]\n" % (n, n, ", ".join(["*l%d" % (n - 1)] * 9)) for n in range(1, 10))
    + "cleaners: {}\ndevices:\n  R1: {kept: *l0}\n  R2: &me [*me]\n"
)


def test_aliases_cost_what_their_text_costs(fresh, tmp_path):
    """Nine levels of nine aliases (9**9 places) load at once, and a markup
    in the shared node reads resolved in every place; a bounded wait ends
    the test should the walk expand them. A node that holds itself loads."""
    path = write(tmp_path / "clean.yaml", ALIAS_BOMB)
    fresh(
        f"""
        from vantu.tidyrig.loader import TidyrigFileLoader
        from vantu.topology import loader
        testbed = loader.load("testbed:\\n  name: tb\\ndevices: {{}}\\n")
        config = TidyrigFileLoader(testbed=testbed).load({path!r})
        deepest = config["bomb"]["l9"]
        for _ in range(8):
            deepest = deepest[8]
        assert deepest[0] == ["tb", "one"] + ["x"] * 7, deepest[0]
        assert config["devices"]["R1"]["kept"][0] == "tb"
        assert config["devices"]["R2"][0] is config["devices"]["R2"]
        """,
        timeout=60,
    )


SELF_BOMB = (
    "cleaners: {}\ndevices:\n  R1:\n    bomb:\n"
    "      l0: &l0 ['%{testbed.self.custom.store}', x, x, x, x, x, x, x, x]\n"
    + "".join("      l%d: &l%d [%s]\n" % (n, n, ", ".join(["*l%d" % (n - 1)] * 9)) for n in range(1, 10))
    + "    kept: *l9\n  R2: {kept: *l9}\n  R3: {kept: *l9}\n"
)


def test_a_self_reference_in_an_alias_bomb_costs_what_its_text_costs(fresh, tmp_path):
    """Nine levels of nine aliases shared by three devices: every place
    reads its own device's value, and only the nodes that lead to the self
    reference are copied, once per device; a bounded wait ends the test
    should the copy expand them."""
    path = write(tmp_path / "clean.yaml", SELF_BOMB)
    fresh(
        f"""
        from vantu.tidyrig.loader import TidyrigFileLoader
        from vantu.topology import loader
        testbed = loader.load("devices:\\n" + "".join(
            "  R%d: {{custom: {{store: s%d}}}}\\n" % (n, n) for n in (1, 2, 3)))
        config = TidyrigFileLoader(testbed=testbed).load({path!r})
        for n in (1, 2, 3):
            deepest = config["devices"]["R%d" % n]["kept"]
            for _ in range(9):
                deepest = deepest[8]
            assert deepest[0] == "s%d" % n, deepest
        """,
        timeout=60,
    )


SELF_TESTBED = "testbed: {name: lab}\ndevices:\n" + "".join(
    "  R%d: {custom: {store: s/R%d}}\n" % (n, n) for n in (1, 2, 3)
)
SELF = "'%{testbed.self.custom.store}'"


@pytest.mark.parametrize(
    "devices, expected",
    [
        # one node shared by anchors: each device's own value
        (
            "R1: &std {store: %s}\nR2: *std\nR3: *std" % SELF,
            {"R1": {"store": "s/R1"}, "R2": {"store": "s/R2"}, "R3": {"store": "s/R3"}},
        ),
        (
            "R1: {restore: &r {store: %s}}\nR2: {restore: *r}" % SELF,
            {"R1": {"restore": {"store": "s/R1"}}, "R2": {"restore": {"store": "s/R2"}}},
        ),
        (
            "R1: {images: &i [%s, b]}\nR2: {images: *i}" % SELF,
            {"R1": {"images": ["s/R1", "b"]}, "R2": {"images": ["s/R2", "b"]}},
        ),
        # the merge key copies the mapping, not what it holds
        (
            "R1: &std {store: %s}\nR2: {<<: *std, x: 1}" % SELF,
            {"R1": {"store": "s/R1"}, "R2": {"store": "s/R2", "x": 1}},
        ),
        (
            "R1: &std {restore: {store: %s}}\nR2: {<<: *std}" % SELF,
            {"R1": {"restore": {"store": "s/R1"}}, "R2": {"restore": {"store": "s/R2"}}},
        ),
        # twice in one device, then in another
        (
            "R1: {a: &x {s: %s}, b: *x}\nR2: {c: *x}" % SELF,
            {"R1": {"a": {"s": "s/R1"}, "b": {"s": "s/R1"}}, "R2": {"c": {"s": "s/R2"}}},
        ),
        # a node that holds itself
        (
            "R1: {a: &x [%s, *x]}\nR2: {a: *x}" % SELF,
            "cycle",
        ),
        # a testbed-wide reference shared by an alias reads the same everywhere
        (
            "R1: &std {server: '%{testbed.testbed.name}'}\nR2: *std",
            {"R1": {"server": "lab"}, "R2": {"server": "lab"}},
        ),
        # the section of a device the testbed lacks is left as written
        (
            "R1: {store: %s}\nR9: {store: %s, other: '%%{testbed.testbed.name}'}" % (SELF, SELF),
            {
                "R1": {"store": "s/R1"},
                "R9": {"store": "%{testbed.self.custom.store}", "other": "%{testbed.testbed.name}"},
            },
        ),
        # a broken reference of a device the testbed has still fails
        (
            "R1: {store: '%%{testbed.self.custom.nothing}'}\nR9: {store: %s}" % SELF,
            MarkupError("Index: devices.R1.store\nMarkup: %{testbed.self.custom.nothing}"),
        ),
        # with a bring-up, devices to come are not in the testbed yet
        (
            "R9: {store: %s}\nbringup: {b: {}}" % SELF,
            MarkupError("Index: devices.R9.store\nMarkup: %{testbed.self.custom.store}"),
        ),
        (
            "R1: {store: '%{testbed.self.custom.store.x}'}",
            MarkupError("Index: devices.R1.store\nMarkup: %{testbed.self.custom.store.x}"),
        ),
    ],
    ids=[
        "alias",
        "nested alias",
        "list alias",
        "merge key",
        "merge key nested",
        "same device twice",
        "cycle",
        "testbed-wide",
        "device not in testbed",
        "broken in a present device",
        "device not in testbed with a bring-up",
        "through a text",
    ],
)
def test_a_self_reference_is_resolved_for_the_device_it_stands_in(tmp_path, devices, expected):
    testbed = testbed_loader.load(SELF_TESTBED)
    top = [line for line in devices.split("\n") if line.startswith("bringup:")]
    sections = [line for line in devices.split("\n") if line not in top]
    text = "cleaners: {}\n" + "".join(line + "\n" for line in top)
    text += "devices:\n" + "".join("  %s\n" % line for line in sections)
    path = write(tmp_path / "clean.yaml", text)
    if isinstance(expected, Exception):
        with pytest.raises(MarkupError) as info:
            TidyrigFileLoader(testbed=testbed).load(path)
        assert str(expected) in str(info.value)
        return
    loaded = TidyrigFileLoader(testbed=testbed).load(path)["devices"]
    if expected == "cycle":
        assert loaded["R1"]["a"][0] == "s/R1" and loaded["R1"]["a"][1] is loaded["R1"]["a"]
        assert loaded["R2"]["a"][0] == "s/R2" and loaded["R2"]["a"][1] is loaded["R2"]["a"]
        return
    assert loaded == expected


class TestTestbedLoader:
    def test_loads_devices_from_a_file(self, tmp_path):
        path = write(
            tmp_path / "lab.yaml",
            """
testbed: {name: lab1, alias: the-lab, servers: {tftp: {address: 10.1.1.1}}}
devices:
  R1: {type: router, os: iosxe, alias: uut, clean: {images: [/a.bin]}}
  R2: {type: vm, logical: true}
topology:
  R1: {interfaces: {Gi1: {link: l1, type: ethernet}}}
""",
        )
        testbed = testbed_loader.load(path)
        assert (testbed.name, testbed.alias) == ("lab1", "the-lab")
        assert testbed.servers == {"tftp": {"address": "10.1.1.1"}}
        r1 = testbed.devices["R1"]
        assert (r1.name, r1.type, r1.os, r1.alias) == ("R1", "router", "iosxe", "uut")
        assert r1.clean == {"images": ["/a.bin"]}
        assert r1.interfaces == {"Gi1": {"link": "l1", "type": "ethernet"}}
        assert testbed.devices["R2"].clean == {} and testbed.devices["R2"].logical is True
        assert testbed.raw_config["devices"]["R1"]["clean"] == {"images": ["/a.bin"]}
        r1.clean["images"].append("/b.bin")
        assert testbed.raw_config["devices"]["R1"]["clean"] == {"images": ["/a.bin"]}

    def test_unnamed_testbed_is_named_after_its_file(self, tmp_path):
        assert testbed_loader.load(write(tmp_path / "bench-3.yaml", "devices: {}\n")).name == "bench-3"

    def test_nothing_gives_an_empty_testbed(self):
        testbed = testbed_loader.load(None)
        assert (testbed.name, testbed.devices, testbed.servers, testbed.raw_config) == (None, {}, {}, {})


class FakeWorker:
    """What the reporter reads of a clean worker."""

    def __init__(self, device_name, plugin):
        self.device = types.SimpleNamespace(name=device_name)
        self.uid = TestableId(device_name, parent=plugin)
        self.result = Passed


def _clean_child(worker):
    worker.reporter.start()
    worker.reporter.add_detail(detail="Caught error while attempting to clean device:\n...")
    worker.result = Failed.clone(reason="boom", data="tb")
    worker.reporter.stop()


class TestReporter:
    def test_device_records_from_forked_children_reach_the_run_reporter(self, tmp_path):
        reporter = TidyrigReporter(directory=str(tmp_path), logfile=str(tmp_path / "Tidyrig.log"))
        reporter.start(
            result_id=None,
            testbed="lab1",
            clean_files=["c.yaml"],
            submitter="me",
            user="me",
            cli="tidyrig -x",
            host="box",
        )
        failing = FakeWorker("R1", reporter.plugin)
        passing = FakeWorker("R2", reporter.plugin)
        never_started = FakeWorker("R3", reporter.plugin)
        for worker in (failing, passing, never_started):
            worker.reporter = TidyrigDeviceReporter(worker, parent=reporter)

        context = multiprocessing.get_context("fork")
        child = context.Process(target=_clean_child, args=(failing,))
        child.start()
        child.join(60)
        assert child.exitcode == 0
        passing.reporter.start()  # in this process
        passing.reporter.stop()

        results = reporter.details()
        assert [(task.id, task.name, str(task.result)) for task in results.tasks] == [
            (1, "R1", "failed"),
            (2, "R2", "passed"),
        ]
        failed_task = results.tasks[0]
        assert failed_task.uid == "Tidyrig.R1"
        assert failed_task.sections[0].details == ["Caught error while attempting to clean device:\n..."]
        assert failed_task.pid != passing.reporter.record()["pid"]

        reporter.stop()
        summary = yaml.safe_load((tmp_path / "tidyrig_report.yaml").read_text())
        assert summary["info"]["testbed"] == "lab1"
        assert [task["result"] for task in summary["tasks"]] == ["failed", "passed"]

    def test_started_but_unfinished_device_reads_as_errored(self, tmp_path):
        reporter = TidyrigReporter(directory=str(tmp_path))
        worker = FakeWorker("R1", reporter.plugin)
        TidyrigDeviceReporter(worker, parent=reporter).start()
        assert str(reporter.details().tasks[0].result) == "errored"

    def test_without_directory_records_stay_in_memory(self):
        reporter = TidyrigReporter()
        worker = FakeWorker("R1", reporter.plugin)
        device_reporter = TidyrigDeviceReporter(worker, parent=reporter)
        device_reporter.start()
        device_reporter.add_detail(detail="note")
        device_reporter.stop()
        reporter.stop()
        (task,) = reporter.details().tasks
        assert (task.name, str(task.result), task.sections[0].details) == ("R1", "passed", ["note"])

    def test_device_reporter_without_parent(self):
        device_reporter = TidyrigDeviceReporter(FakeWorker("R1", None), parent=None)
        device_reporter.start()
        device_reporter.stop()
        assert device_reporter.record()["result"] == "passed"

    def test_details_render_as_report_rows_and_trees(self, tmp_path):
        reporter = TidyrigReporter(directory=str(tmp_path))
        worker = FakeWorker("R1", reporter.plugin)
        device_reporter = TidyrigDeviceReporter(worker, parent=reporter)
        device_reporter.start()
        device_reporter.add_detail(detail="line one\nline two")
        worker.result = Failed
        device_reporter.stop()

        (task,) = reporter.details().tasks
        (section,) = task.sections
        node = TreeNode("%s: %s" % (task.id, task.name))
        build_report_tree(section, node)
        assert str(node) == "1: R1\n`-- clean: FAILED\n    `-- line one\n        line two"
        row = TEST_RESULT_ROW.format(name="1: R1.clean", result=str(section.result).upper(), max_len=20)
        assert row == "1: R1.clean......... FAILED"


LONGEST_KEPT = "K" * (255 - len("001_.yaml") - len(".4294967295.tmp"))


@pytest.mark.parametrize(
    "device_name, file_name",
    [
        ("R1", "001_R1.yaml"),
        ("core/sw 1", "001_core_sw_1.yaml"),
        (LONGEST_KEPT, "001_%s.yaml" % LONGEST_KEPT),
        ("L" * 300, None),
        ("a/" * 200, None),
        ("ré" * 200, None),
        ("é" * 200, "001__.yaml"),
        ("x" * 300 + "\udcff", None),
    ],
    ids=[
        "ordinary",
        "replaced characters",
        "longest kept",
        "long",
        "long with slashes",
        "long non-ASCII",
        "non-ASCII",
        "long with a surrogate escape",
    ],
)
def test_record_file_names_fit_the_file_system(tmp_path, device_name, file_name):
    """Ordinary names keep their file names; a long one is cut to leave room
    for the temporary name's suffix and ends in a hash of the whole name;
    the record itself holds the whole name."""
    reporter = TidyrigReporter(directory=str(tmp_path))
    worker = FakeWorker(device_name, reporter.plugin)
    device_reporter = TidyrigDeviceReporter(worker, parent=reporter)
    name = os.path.basename(device_reporter.path)
    if file_name is not None:
        assert name == file_name
    else:
        assert len(os.fsencode(name + ".4294967295.tmp")) == 255
        assert name.startswith("001_") and name.endswith(".yaml")
    device_reporter.start()
    device_reporter.stop()
    assert os.listdir(tmp_path / "clean_reports") == [name]
    assert device_reporter.record()["device"] == _shown(device_name)
    (task,) = reporter.details().tasks
    assert task.name == _shown(device_name)


def _shown(name):
    return name.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")


def test_long_names_alike_up_to_the_cut_get_files_of_their_own(tmp_path):
    reporter = TidyrigReporter(directory=str(tmp_path))
    paths = []
    for ending in "AB":
        reporter._device_reporters.clear()  # same index: only the hash tells them apart
        paths.append(TidyrigDeviceReporter(FakeWorker("R" * 300 + ending, None), parent=reporter).path)
    assert paths[0] != paths[1]
    assert len(os.path.basename(paths[0]) + ".4294967295.tmp") == 255
    assert paths[0][: -len("-12345678.yaml")] == paths[1][: -len("-12345678.yaml")]


def test_record_file_names_fit_a_file_system_with_shorter_names(tmp_path, monkeypatch):
    monkeypatch.setattr(os, "pathconf", lambda path, name: 143)
    reporter = TidyrigReporter(directory=str(tmp_path / "not-yet"))
    device_reporter = TidyrigDeviceReporter(FakeWorker("S" * 200, None), parent=reporter)
    assert len(os.path.basename(device_reporter.path) + ".4294967295.tmp") == 143
    assert os.path.basename(TidyrigDeviceReporter(FakeWorker("R1", None), parent=reporter).path) == "002_R1.yaml"


def test_a_record_that_cannot_be_written_leaves_no_temporary_file(tmp_path):
    reporter = TidyrigReporter(directory=str(tmp_path))
    device_reporter = TidyrigDeviceReporter(FakeWorker("R1", reporter.plugin), parent=reporter)
    # a folder in the record's place: the rename over it fails
    os.makedirs(os.path.join(device_reporter.path, "in-the-way"))
    with pytest.raises(OSError):
        device_reporter.start()
    assert os.listdir(tmp_path / "clean_reports") == ["001_R1.yaml"]
