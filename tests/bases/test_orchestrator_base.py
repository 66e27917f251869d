"""BringUpBase: the context protocol, the abstract operations and the
bring-up log level derivation (in forked children: logger levels are
process-wide)."""

import logging

import pytest
from forking import in_child
from orchestrator_plugins import Records

from vantu.tidyrig.bases import BringUpBase


class Counting(BringUpBase):
    def __init__(self, devices, fail_teardown=False):
        BringUpBase.__init__(self, "ignored", keyword="ignored")
        self.logical_devices = devices
        self.fail_teardown = fail_teardown
        self.calls = []

    def launch_topology(self):
        self.calls.append("launch")

    def tear_down_topology(self):
        self.calls.append("teardown")
        if self.fail_teardown:
            raise OSError("teardown broke")

    def _set_log_level(self, level):
        self.calls.append(level)


@pytest.mark.parametrize("devices, calls", [([], []), (None, []), (["R1"], ["launch", "teardown"])])
def test_context_launches_and_tears_down_only_with_logical_devices(devices, calls):
    def scenario():
        records = Records()
        logging.getLogger("vantu.tidyrig.bases").setLevel(logging.INFO)
        orchestrator = Counting(devices)
        before = orchestrator.called_as_context_mgr
        with orchestrator as entered:
            same = entered is orchestrator
        return [before, same, orchestrator.called_as_context_mgr, orchestrator.calls, records.messages()]

    assert in_child(scenario) == [
        False,
        True,
        True,
        calls,
        ["Launching dynamic topology ...", "Tearing down dynamic topology ..."],
    ]


def test_context_exit_tears_down_after_an_error_and_lets_it_go_on():
    orchestrator = Counting(["R1"])
    with pytest.raises(KeyError):
        with orchestrator:
            raise KeyError("body")
    assert orchestrator.calls == ["launch", "teardown"]
    assert orchestrator.__exit__(None, None, None) is False


def test_teardown_error_replaces_the_body_error():
    orchestrator = Counting(["R1"], fail_teardown=True)
    with pytest.raises(OSError, match="teardown broke"):
        with orchestrator:
            raise KeyError("body")


@pytest.mark.parametrize(
    "operation, args", [("launch_topology", ()), ("tear_down_topology", ()), ("_set_log_level", (10,))]
)
def test_abstract_operations(operation, args):
    with pytest.raises(NotImplementedError) as raised:
        getattr(BringUpBase(), operation)(*args)
    assert raised.value.args == ()


@pytest.mark.parametrize(
    "explicit, section, level, asyncio_level, debug_line",
    [
        ("DEBUG", None, logging.DEBUG, logging.INFO, True),
        ("nonsense", {"log_level": "debug"}, logging.INFO, logging.WARNING, False),
        ("None", {"log_level": "error"}, logging.INFO, logging.WARNING, False),
        (None, {"log_level": "Warning"}, logging.WARNING, logging.WARNING, False),
        (None, {"log_level": "debug"}, logging.DEBUG, logging.INFO, False),
        (None, None, logging.INFO, logging.WARNING, True),
        (None, ["log_level"], logging.INFO, logging.WARNING, True),
        (None, {}, logging.INFO, logging.WARNING, True),
        (None, {"log_level": 0}, logging.INFO, logging.WARNING, False),
        (None, {"log_level": ""}, logging.INFO, logging.WARNING, False),
    ],
)
def test_log_level_derivation(explicit, section, level, asyncio_level, debug_line):
    def scenario():
        records = Records()
        logging.getLogger("vantu.tidyrig.bases").setLevel(logging.DEBUG)
        orchestrator = Counting([])
        orchestrator.bringup_log_level = explicit
        orchestrator.bringup_clean_config = section
        result = orchestrator._derive_and_set_log_level()
        return [result, orchestrator.calls, logging.getLogger("asyncio").level, records.messages("DEBUG")]

    result, calls, asyncio_got, lines = in_child(scenario)
    assert result is None
    assert calls == [level]
    assert asyncio_got == asyncio_level
    assert lines == (["Did not find bringup/log_level in clean configuration."] if debug_line else [])


def test_section_level_that_is_not_text_fails_the_derivation():
    orchestrator = Counting([])
    orchestrator.bringup_clean_config = {"log_level": 10}
    with pytest.raises(AttributeError):
        orchestrator._derive_and_set_log_level()
    assert orchestrator.calls == []
