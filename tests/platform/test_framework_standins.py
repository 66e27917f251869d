"""Tests of the smaller framework stand-ins: logging, help formatter, dict and
import helpers, step machinery, schema and e-mail."""

import argparse
import copy
import io
import logging
import multiprocessing
import os
import pickle
import types

import pytest
from secret_names import NAMES, VALUES

from vantu.datastructures import AttrDict
from vantu.jobkit.plugins import debug
from vantu.log import TaskLogHandler
from vantu.log.utils import ExtendableFormatter, banner, str_shortener
from vantu.results import Errored, Failed, Passed, TestableId
from vantu.tidyrig.schema import OrchestratorImportError, allowed_virtual_device_types, translate
from vantu.trialkit import Steps, StepSource, getfullargspec
from vantu.utils import email as email_module
from vantu.utils.dicts import recursive_update
from vantu.utils.email import EmailMsg
from vantu.utils.import_utils import import_from_name
from vantu.utils.utils import chainget, get_runtime_env, get_time

# --------------------------------------------------------------------------
# task log handler
# --------------------------------------------------------------------------


def _log_in_child(logger_name, message):
    logging.getLogger(logger_name).warning(message)


def _run_forked(target, *args):
    child = multiprocessing.get_context("fork").Process(target=target, args=args)
    child.start()
    child.join(60)
    assert child.exitcode == 0
    return child.pid


@pytest.fixture
def tasklog(tmp_path):
    handler = TaskLogHandler()
    logger = logging.getLogger("test.tasklog")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    logger.addHandler(handler)
    yield handler, logger
    logger.removeHandler(handler)
    handler.close()


class TestTaskLogHandler:
    def test_records_go_to_the_chosen_file_and_follow_changes(self, tmp_path, tasklog):
        handler, logger = tasklog
        logger.info("dropped: no file yet")
        handler.changeFile(str(tmp_path / "first.log"))
        logger.info("one")
        handler.changeFile(str(tmp_path / "Tidyrig.log"))
        logger.info("two")
        assert handler.logfile == str(tmp_path / "Tidyrig.log")
        assert "one" in (tmp_path / "first.log").read_text()
        second = (tmp_path / "Tidyrig.log").read_text()
        assert "two" in second and "one" not in second and "dropped" not in second

    def test_forked_children_get_files_of_their_own_while_forked_logging_is_on(self, tmp_path, tasklog):
        handler, logger = tasklog
        handler.changeFile(str(tmp_path / "Tidyrig.log"))
        assert handler.forkRegistered is False

        pid = _run_forked(_log_in_child, logger.name, "shared file")

        handler.enableForked()
        handler.forked_log_pattern = "{parent}_DeviceLaunch_:pid-{pid}"
        forked_pid = _run_forked(_log_in_child, logger.name, "own file")
        handler.disableForked()

        with handler.next_fork_logfile("BringUp_42.log"):
            _run_forked(_log_in_child, logger.name, "named file")
        logger.info("parent again")

        parent_text = (tmp_path / "Tidyrig.log").read_text()
        assert "shared file" in parent_text and "parent again" in parent_text
        assert "own file" not in parent_text and "named file" not in parent_text
        own = tmp_path / ("Tidyrig_DeviceLaunch_:pid-%d.log" % forked_pid)
        assert "own file" in own.read_text()
        assert "named file" in (tmp_path / "BringUp_42.log").read_text()
        assert pid != forked_pid


def _log_records_in_child(logger_name, count):
    for number in range(count):
        logging.getLogger(logger_name).warning("child record %d", number)


def test_a_task_log_out_of_room_is_told_once_per_run(tmp_path, tasklog, monkeypatch, capfd):
    """/dev/full fails every write for want of room: the first failure of the
    run, in the parent or a forked child, is told in one line; no process
    reports a logging error; a new file starts a new run."""
    handler, logger = tasklog
    told_file = tmp_path / "told.log"
    told = logging.FileHandler(str(told_file))
    out_of_room_logger = logging.getLogger("vantu.log.out_of_room")
    monkeypatch.setattr(out_of_room_logger, "propagate", False)
    out_of_room_logger.addHandler(told)
    try:
        handler.changeFile("/dev/full")
        for _ in range(3):
            _run_forked(_log_records_in_child, logger.name, 5)
        logger.warning("parent record")
        assert told_file.read_text().splitlines() == [
            "The run-info directory /dev is out of room (No space left on device): the run's files there are incomplete"
        ]
        handler.changeFile("/dev/full")
        logger.warning("parent record of the next run")
        logger.warning("parent record dropped")
        assert len(told_file.read_text().splitlines()) == 2
        handler.changeFile(str(tmp_path / "Tidyrig.log"))
        logger.warning("written again")
        assert "written again" in (tmp_path / "Tidyrig.log").read_text()
    finally:
        out_of_room_logger.removeHandler(told)
        told.close()
    assert "Logging error" not in capfd.readouterr().err


# --------------------------------------------------------------------------
# help formatter
# --------------------------------------------------------------------------


def test_extendable_formatter_appends_contributed_usages_and_helps(monkeypatch):
    monkeypatch.setattr(ExtendableFormatter, "usages", [])
    monkeypatch.setattr(ExtendableFormatter, "helps", [])

    contained = argparse.ArgumentParser(prog="tidyrig", add_help=False)
    group = contained.add_argument_group("Clean")
    group.add_argument("-clean_file", metavar="FILE", help="YAML File containing clean/bringup\nconfiguration")
    usage = contained.format_usage()
    before, bracket, rest = usage.partition("[")
    ExtendableFormatter.usages.extend(["\n", " " * len(before), (bracket + rest).rstrip()])
    contained.usage = argparse.SUPPRESS
    ExtendableFormatter.helps.append(contained.format_help())
    ExtendableFormatter.usages.append("\n")

    main = argparse.ArgumentParser(
        prog="tidyrig",
        add_help=False,
        formatter_class=ExtendableFormatter,
        description="A tool.\n  %(prog)s -clean_file=x",
    )
    main.add_argument_group("Help").add_argument("-help", action="help", help="show this help message and exit")

    text = main.format_help()
    assert text.startswith("usage: tidyrig [-help]\n" + " " * len("usage: tidyrig ") + "[-clean_file FILE]\n")
    assert "A tool.\n  tidyrig -clean_file=x" in text
    assert text.index("show this help message") < text.index("Clean:")
    assert main.format_usage().count("-clean_file") == 1
    assert "Clean:" not in main.format_usage()


# --------------------------------------------------------------------------
# dictionaries, lookups, imports
# --------------------------------------------------------------------------


def test_recursive_update_merges_nested_mappings_in_place():
    target = {"a": {"x": 1, "y": {"deep": 1}}, "b": [1], "c": 1}
    source = {"a": {"y": {"other": 2}, "z": 3}, "b": [2], "c": {"now": "a mapping"}, "d": AttrDict(e=1)}
    assert recursive_update(target, source) is target
    assert target == {
        "a": {"x": 1, "y": {"deep": 1, "other": 2}, "z": 3},
        "b": [2],
        "c": {"now": "a mapping"},
        "d": {"e": 1},
    }


@pytest.mark.parametrize(
    "path, expected",
    [
        ("devices.R1.os", "iosxe"),
        (["devices", "R1", "os"], "iosxe"),
        ("devices.R1.links.1", "l2"),
        ("ports.22", "ssh"),
        ("devices", {"R1": {"os": "iosxe", "links": ["l1", "l2"]}}),
    ],
)
def test_chainget_finds(path, expected):
    config = {"devices": {"R1": {"os": "iosxe", "links": ["l1", "l2"]}}, "ports": {22: "ssh"}}
    assert chainget(config, path) == expected


@pytest.mark.parametrize(
    "path, error",
    [
        ("devices.R2.os", KeyError),
        ("devices.R1.links.5", KeyError),
        ("missing", KeyError),
        ("devices.R1.os.deeper", TypeError),
    ],
)
def test_chainget_errors(path, error):
    config = {"devices": {"R1": {"os": "iosxe", "links": ["l1", "l2"]}}}
    with pytest.raises(error):
        chainget(config, path)


class Outer:
    class Inner:
        pass


def test_import_from_name():
    assert import_from_name("os.path.join") is os.path.join
    assert import_from_name("os.path") is os.path
    assert import_from_name(__name__ + ".Outer.Inner") is Outer.Inner


@pytest.mark.parametrize(
    "name, error",
    [
        ("no_such_package_xyz.Thing", ImportError),
        ("os.no_such_name", AttributeError),
        ("nodots", ImportError),
        ("os..path", ImportError),
    ],
)
def test_import_from_name_errors(name, error):
    with pytest.raises(error):
        import_from_name(name)


def test_import_error_inside_an_existing_module_is_not_hidden(tmp_path, monkeypatch):
    (tmp_path / "broken_plugin_xyz.py").write_text("import missing_dependency_xyz\nclass Plugin: pass\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(ModuleNotFoundError) as caught:
        import_from_name("broken_plugin_xyz.Plugin")
    assert caught.value.name == "missing_dependency_xyz"


def test_attrdict_attribute_access_copy_and_pickle():
    data = AttrDict(name="R1", clean={"images": []})
    data.extra = 1
    assert data["extra"] == 1 and data.name == "R1"
    with pytest.raises(AttributeError):
        data.missing
    assert not hasattr(data, "missing")
    for clone in (copy.deepcopy(data), pickle.loads(pickle.dumps(data)), data.copy()):
        assert type(clone) is AttrDict and clone == data
    assert dict(data) == {"name": "R1", "clean": {"images": []}, "extra": 1}


# --------------------------------------------------------------------------
# schema
# --------------------------------------------------------------------------


class NotAnOrchestratorClass:
    pass


not_a_class = object()


def test_translate_returns_the_class():
    assert translate(__name__ + ".NotAnOrchestratorClass") is NotAnOrchestratorClass
    assert translate(NotAnOrchestratorClass) is NotAnOrchestratorClass


@pytest.mark.parametrize(
    "name, error",
    [
        ("no_such_package_xyz.Orchestrator", ImportError),
        (__name__ + ".Missing", AttributeError),
        (__name__ + ".not_a_class", OrchestratorImportError),
    ],
)
def test_translate_errors(name, error):
    with pytest.raises(error):
        translate(name)


def test_virtual_device_types_are_exact_texts():
    assert "vm" in allowed_virtual_device_types
    assert "VM" not in allowed_virtual_device_types


# --------------------------------------------------------------------------
# steps and results
# --------------------------------------------------------------------------


def test_steps_record_results_and_sources():
    parent = types.SimpleNamespace(uid=TestableId("R1", parent=TestableId("Tidyrig")))
    steps = Steps(parent=parent)
    with steps.start("load image") as step:
        step.source = StepSource(name="cleaner.py", location=12)
    with pytest.raises(RuntimeError):
        with steps.start("reload"):
            raise RuntimeError("console hung")
    with steps.start("verify", continue_=True):
        raise ValueError("checksum")

    first, second, third = steps
    assert [s.index for s in steps] == [1, 2, 3]
    assert (first.result, second.result, third.result) == (Passed, Failed, Failed)
    assert "console hung" in second.reason
    assert steps.result == Failed
    assert first.source == StepSource(name="cleaner.py", location=12) != StepSource("cleaner.py", 13)
    assert str(first.uid) == "Tidyrig.R1.STEP 1: load image"


def test_interrupt_in_a_step_is_errored_and_never_swallowed():
    steps = Steps()
    with pytest.raises(KeyboardInterrupt):
        with steps.start("wait", continue_=True):
            raise KeyboardInterrupt()
    assert steps.steps[0].result == Errored and steps.result == Errored


def test_result_clone_keeps_the_kind_and_carries_reason_and_data():
    failed = Failed.clone(reason="Caught error", data="Traceback ...")
    assert failed == Failed and failed is not Failed
    assert (failed.reason, failed.data, str(failed)) == ("Caught error", "Traceback ...", "failed")
    assert Failed.reason is None
    assert pickle.loads(pickle.dumps(failed)).data == "Traceback ..."
    assert Passed + failed is failed and Passed + Passed is Passed


def test_getfullargspec_lists_parameter_names():
    def clean(self, device, steps, reporter=None):
        pass

    assert getfullargspec(clean).args == ["self", "device", "steps", "reporter"]


# --------------------------------------------------------------------------
# texts, time, environment record, e-mail
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, limit, expected",
    [("short", 70, "short"), ("x" * 70, 70, "x" * 70), ("abcdefghij", 8, "abcde..."), ("abcdef", 2, "ab")],
)
def test_str_shortener(text, limit, expected):
    assert str_shortener(text, limit) == expected


def test_banner_frames_each_line():
    lines = banner("Clean Information\n" + "y" * 100).splitlines()
    assert len({len(line) for line in lines}) == 1 and len(lines[0]) == 104
    assert lines[0] == lines[-1] == "+" + "-" * 102 + "+"
    assert "Clean Information" in lines[1]


def test_get_time_formats_and_runtime_env_names_the_host():
    assert len(get_time("%Y")) == 4
    assert get_time().strftime("Tidyrig_%Y%b%d_%H:%M:%S.%f").startswith("Tidyrig_")
    env = get_runtime_env()
    assert env.host.name and env.user and env.cwd == os.getcwd()


def test_environment_record_writers(monkeypatch):
    monkeypatch.setenv("RESULT_TOKEN_XYZ", "secret-value")
    monkeypatch.setenv("PLAIN_VALUE_XYZ", "visible")
    record = io.StringIO()
    assert debug.check_vantu_version()
    debug.write_runtime_values(fh=record, runtime_env=get_runtime_env())
    debug.write_env_variables(fh=record)
    debug.write_pip_pkgs(fh=record)
    debug.write_tcl_pkgs(fh=record)
    text = record.getvalue()
    assert "host.name = " in text and "PLAIN_VALUE_XYZ=visible" in text
    assert "secret-value" not in text and "RESULT_TOKEN_XYZ=*****" in text
    assert "PyYAML==" in text
    assert (
        text.index("[Runtime values]")
        < text.index("[Environment variables]")
        < text.index("[Python packages]")
        < text.index("[Tcl packages]")
    )


@pytest.mark.parametrize("name, masked", NAMES)
def test_environment_record_masks_by_the_packages_rule(monkeypatch, name, masked):
    monkeypatch.setenv(name, "value-4711")
    record = io.StringIO()
    debug.write_env_variables(fh=record)
    assert "%s=%s\n" % (name, "*****" if masked else "value-4711") in record.getvalue()


@pytest.mark.parametrize("value, masked", VALUES)
def test_environment_record_masks_a_private_key_whatever_its_name(monkeypatch, value, masked):
    monkeypatch.setenv("ID_RSA", value)
    record = io.StringIO()
    debug.write_env_variables(fh=record)
    assert "ID_RSA=%s\n" % ("*****" if masked else value) in record.getvalue()


def test_email_is_handed_to_the_local_smtp_server(monkeypatch):
    sent = []

    class FakeSMTP:
        def __init__(self, host, port, timeout=None):
            sent.append((host, port))

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

        def send_message(self, message, sender, recipients):
            sent.append((sender, recipients, message))

    monkeypatch.setattr(email_module, "_BoundedSMTP", FakeSMTP)
    body = "From: me@x\r\nTo: me@x\r\nSubject: Tidyrig Report -- Error\r\n\r\nfailed \u2014 badly"
    EmailMsg("me@x", "me@x, you@x", "Tidyrig Report -- Error", body).send()
    assert sent[0] == ("localhost", 25)
    sender, recipients, message = sent[1]
    assert (sender, recipients) == ("me@x", ["me@x", "you@x"])
    assert [message[h] for h in ("From", "To", "Subject")] == ["me@x", "me@x", "Tidyrig Report -- Error"]
    assert message.get_content() == "failed \u2014 badly\n"


def test_email_errors_propagate(monkeypatch):
    def refuse(host, port, timeout=None):
        raise ConnectionRefusedError("no mail server")

    monkeypatch.setattr(email_module, "_BoundedSMTP", refuse)
    with pytest.raises(ConnectionRefusedError):
        EmailMsg("a@x", "a@x", "s", "b").send()


def test_device_keeps_its_own_copy_of_the_clean_data():
    from vantu.topology import Device

    shared = {"image": {"file": "a.bin"}}
    first, second = Device("R1", clean=shared), Device("R2", clean=shared)
    first.clean["image"]["file"] = "changed.bin"
    assert second.clean == {"image": {"file": "a.bin"}} and shared == {"image": {"file": "a.bin"}}
    assert Device("R3").clean == {}
