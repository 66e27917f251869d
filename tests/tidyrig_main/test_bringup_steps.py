"""The run's bring-up steps against a double of the bring-up proxy: when a
proxy is made and with what, the launch phase with the actual testbed and the
just-in-time clean merge, the teardown phase, and the help round."""

import logging

import pytest
from bringup_double import install

from vantu.tidyrig import tidyrig_main as tm


@pytest.fixture
def shell(lab):
    """A driver without construction, holding what the steps read."""
    driver = tm.TidyrigMain.__new__(tm.TidyrigMain)
    driver.help_requested = False
    driver.orchestrator = None
    driver.testbed_file = str(lab / "testbed.yaml")
    driver.clean_files = [str(lab / "clean.yaml")]
    driver.debug = False
    driver.bringup = None
    driver.testbed = tm.testbed_loader.load(driver.testbed_file)
    driver.cleaninfo = tm.TidyrigFileLoader(testbed=driver.testbed).load(*driver.clean_files)
    return driver


@pytest.mark.parametrize(
    "bringup, orchestrator, made, not_found",
    [
        ("absent", None, False, True),
        ({}, "m.Orch", True, True),
        ([1, 2], None, False, True),
        ({"orch": {"class": "m.Orch", "x": 1}, "second": {"y": 2}}, None, True, False),
        ({"orch": None}, None, False, False),
        ({"orch": {}}, "m.Orch", True, False),
    ],
)
def test_proxy_creation(monkeypatch, shell, caplog, bringup, orchestrator, made, not_found):
    double = install(monkeypatch, tm)
    if bringup != "absent":
        shell.cleaninfo["bringup"] = bringup
    shell.orchestrator = orchestrator
    with caplog.at_level(logging.DEBUG, logger="vantu.tidyrig.tidyrig_main"):
        shell.instantiate_bringup_worker_if_required()
    assert ("No bringup clean configuration was found." in caplog.messages) is not_found
    if not made:
        assert shell.bringup is None and double.instances == []
        assert caplog.messages[-2:] == [
            "Running in clean-only mode (with bringup disabled).",
            "No bringup orchestrator has been specified either via the -orchestrator argument or via the clean file.",
        ]
        return
    (proxy,) = double.instances
    assert shell.bringup is proxy and proxy.events == []
    assert proxy.kwargs["interactive"] is True and proxy.kwargs["bringup_log_level"] == "info"
    assert proxy.kwargs["clean_config"] is shell.cleaninfo and proxy.kwargs["orchestrator"] == orchestrator
    assert proxy.kwargs["testbed_file"] == shell.testbed_file and proxy.kwargs["debug"] is False
    if isinstance(bringup, dict) and bringup.get("orch"):
        assert proxy.kwargs["bringup_clean_config"] is shell.cleaninfo["bringup"]["orch"]
        assert "class" not in shell.cleaninfo["bringup"]["orch"]  # taken out by the proxy


def test_help_round(monkeypatch, shell):
    double = install(monkeypatch, tm)
    shell.help_requested = True
    shell.orchestrator = "m.Orch"
    shell.parser = shell.configure_parser(False, True)
    before = len(tm.ExtendableFormatter.usages)
    shell.instantiate_bringup_worker_if_required()
    (proxy,) = double.instances
    assert proxy.kwargs["bringup_log_level"] == "critical"
    assert proxy.events[0] == "enter" and proxy.events[-1] == ("exit", (None, None, None), True)
    assert "cli_usage_details" in proxy.events and "cli_help_details" in proxy.events
    assert tm.ExtendableFormatter.usages[before:] == double.usages + ["\n"]


@pytest.mark.parametrize(
    "exit_error, raised, logged",
    [
        (None, RuntimeError, False),
        (RuntimeError("exit broke"), RuntimeError, True),
        # Control-C while leaving ends the run, as it would from a `finally`
        # block, the round's own failure as its context
        (KeyboardInterrupt(), KeyboardInterrupt, False),
    ],
)
def test_failed_help_round_still_leaves_the_proxy(monkeypatch, shell, caplog, unraisable, exit_error, raised, logged):
    double = install(monkeypatch, tm, fail_enter=RuntimeError("orchestrator broke"), fail_exit=exit_error)
    shell.help_requested = True
    shell.orchestrator = "m.Orch"
    with caplog.at_level(logging.DEBUG, logger="vantu.tidyrig.tidyrig_main"):
        with pytest.raises(raised) as caught:
            shell.instantiate_bringup_worker_if_required()
    error = caught.value if raised is RuntimeError else caught.value.__context__
    assert isinstance(error, RuntimeError) and str(error) == "orchestrator broke"
    (proxy,) = double.instances
    assert proxy.events[-1][0] == "exit" and proxy.alive is False
    line = "Bringup teardown after a failed help request failed: exit broke"
    assert (line in caplog.messages) is logged
    assert unraisable == []


def test_phases_do_nothing_without_proxy(shell):
    testbed, cleaninfo = shell.testbed, shell.cleaninfo
    shell.launch_dynamic_topology_if_required()
    shell.teardown_dynamic_topology_if_required()
    assert shell.testbed is testbed and shell.cleaninfo is cleaninfo


def make_proxy(monkeypatch, shell, **answers):
    install(monkeypatch, tm, **answers)
    shell.orchestrator = "m.Orch"
    shell.instantiate_bringup_worker_if_required()
    return shell.bringup


ACTUAL = {"testbed": {"name": "actual"}, "devices": {"A": {"os": "iosxe"}, "Z": {"os": "nxos"}}}


def test_launch_takes_the_actual_testbed(monkeypatch, shell):
    proxy = make_proxy(monkeypatch, shell, topology=ACTUAL)
    cleaninfo = shell.cleaninfo
    shell.launch_dynamic_topology_if_required()
    assert proxy.events == ["enter", "topology_config", "topology_config", "output_clean_config"]
    assert shell.testbed.name == "actual" and sorted(shell.testbed.devices) == ["A", "Z"]
    assert shell.cleaninfo is cleaninfo


def test_launch_keeps_the_testbed_without_actual_one(monkeypatch, shell):
    proxy = make_proxy(monkeypatch, shell, topology={})
    testbed = shell.testbed
    shell.launch_dynamic_topology_if_required()
    assert shell.testbed is testbed and proxy.events.count("topology_config") == 1


def test_just_in_time_merge(monkeypatch, shell, caplog):
    output = {"devices": {"A": {"images": ["new.bin"]}}, "cleaners": {"Noop": {"devices": ["A", "Z"]}}}
    make_proxy(monkeypatch, shell, topology=ACTUAL, output=output)
    with caplog.at_level(logging.INFO, logger="vantu.tidyrig.tidyrig_main"):
        shell.launch_dynamic_topology_if_required()
    assert shell.cleaninfo["devices"]["A"] == {"images": ["new.bin"]}
    assert shell.cleaninfo["devices"]["B"] == {}  # from the clean file, re-read
    assert shell.cleaninfo["cleaners"]["Noop"]["devices"] == ["A", "Z"]
    assert shell.cleaninfo["cleaners"]["Noop"]["class"].__name__ == "Noop"
    assert "Just-in-time clean configuration detected.  Merging ..." in caplog.messages
    assert any("Merged Clean Information" in m for m in caplog.messages)


def test_rejected_merge_fails_the_launch_and_keeps_the_configuration(monkeypatch, shell, caplog):
    make_proxy(monkeypatch, shell, output={"cleaners": {"Bad": {"class": "no_such_module.Cleaner"}}})
    cleaninfo = shell.cleaninfo
    with caplog.at_level(logging.INFO, logger="vantu.tidyrig.tidyrig_main"):
        with pytest.raises(tm.CleanMergeError) as raised:
            shell.launch_dynamic_topology_if_required()
    assert shell.cleaninfo is cleaninfo
    (error,) = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert error.getMessage().startswith("Just-in-time clean configuration could not be merged : ")
    assert error.exc_info is not None
    # the line above says it all: the failure report adds none
    assert raised.value.__tidyrig_one_line__() is None and raised.value.__cause__ is not None
    assert not any("Merged Clean Information" in m for m in caplog.messages)


def test_missing_clean_file_fails_the_launch(monkeypatch, shell, lab):
    make_proxy(monkeypatch, shell, output={"devices": {"A": {}}})
    (lab / "clean.yaml").unlink()
    with pytest.raises(FileNotFoundError):
        shell.launch_dynamic_topology_if_required()


def test_teardown_leaves_the_proxy(monkeypatch, shell):
    proxy = make_proxy(monkeypatch, shell)
    shell.launch_dynamic_topology_if_required()
    shell.teardown_dynamic_topology_if_required()
    assert proxy.events[-1] == ("exit", (None, None, None), True) and shell.bringup is proxy
