"""Construction of an orchestrator from keywords and the command line, each in
a forked child: settings, class-wide testbeds and clean configuration, the
registry, the topology name, the log levels."""

import datetime
import json

import pytest
from forking import in_child
from orchestrator_plugins import Orchestrator, Records

import vantu.tidyrig.bases as bases
from vantu.tidyrig.bases import BringUpBase, BringUpWorkerBase


def fixed_clock():
    bases.get_time = lambda: datetime.datetime(2024, 3, 5, 9, 8, 7, 123)


def test_keywords_become_members_and_class_wide_values(tmp_path):
    clean = {"cleaners": {"c": {}}}

    def scenario():
        from vantu.tidyrig.utils import bringup_globals

        given_section = {}
        orchestrator = Orchestrator(
            "positional",
            interactive=True,
            taskid=3,
            testbed_file=None,
            clean_config=clean,
            bringup_clean_config=given_section,
            skip_teardown=True,
            tb_yaml_output_file_name="out.yaml",
            unknown_keyword=1,
        )
        return {
            "members": {
                name: getattr(orchestrator, name)
                for name in (
                    "interactive",
                    "jobkit",
                    "taskid",
                    "runinfo_dir",
                    "testbed_file",
                    "logical_testbed_file",
                    "bringup_log_level",
                    "tb_yaml_output_file_name",
                    "skip_teardown",
                    "help",
                    "called_as_context_mgr",
                    "testbed_config",
                    "output_clean_config",
                    "dev_name_xref",
                    "dev_intf_xref",
                    "enhanced_logical_testbed_config",
                    "_loop_stored_exception",
                    "shutting_down",
                    "launch_topology_task",
                    "tear_down_topology_task",
                    "cli_help_details",
                    "cli_usage_details",
                    "actual_devices",
                    "_max_post_launch_wait_min",
                )
            },
            "clean_is_callers": BringUpBase.clean_config is clean,
            "empty_section_replaced": BringUpBase.bringup_clean_config is not given_section,
            "only_on_base": "clean_config" not in vars(BringUpWorkerBase) and "clean_config" not in vars(orchestrator),
            "output_shadows": "output_clean_config" in vars(orchestrator) and BringUpBase.output_clean_config is None,
            "keys_lists_shared": orchestrator._logical_device_keys_to_ignore is bases.LOGICAL_DEVICE_KEYS_TO_IGNORE
            and orchestrator._logical_interface_keys_to_ignore is bases.LOGICAL_INTERFACE_KEYS_TO_IGNORE,
            "registered": bringup_globals["bringup_instances"][-1] is orchestrator,
            "loop_is_current": orchestrator.event_loop is __import__("asyncio").get_event_loop(),
            "parser": type(orchestrator.base_cli_parser).__name__,
        }

    out = in_child(scenario)
    assert out["members"] == {
        "interactive": True,
        "jobkit": False,
        "taskid": 3,
        "runinfo_dir": None,
        "testbed_file": None,
        "logical_testbed_file": None,
        "bringup_log_level": None,
        "tb_yaml_output_file_name": "out.yaml",
        "skip_teardown": True,
        "help": False,
        "called_as_context_mgr": False,
        "testbed_config": {},
        "output_clean_config": {},
        "dev_name_xref": {},
        "dev_intf_xref": {},
        "enhanced_logical_testbed_config": {},
        "_loop_stored_exception": None,
        "shutting_down": False,
        "launch_topology_task": None,
        "tear_down_topology_task": None,
        "cli_help_details": [],
        "cli_usage_details": [],
        "actual_devices": [],
        "_max_post_launch_wait_min": 45,
    }
    assert all(out[key] for key in out if key not in ("members", "parser")), out
    assert out["parser"] == "ArgvQuotingParser"


@pytest.mark.parametrize("current", ["none yet", "set", "running"])
def test_event_loop_is_the_current_one_made_on_first_request_without_a_warning(current):
    def scenario():
        import asyncio
        import warnings

        warnings.simplefilter("error")
        given = None
        if current != "none yet":
            given = asyncio.new_event_loop()
            asyncio.set_event_loop(given)
        if current == "running":

            async def construct():
                return Orchestrator()

            orchestrator = given.run_until_complete(construct())
        else:
            orchestrator = Orchestrator()
        loop = orchestrator.event_loop
        return {
            "is_given": loop is given if given else "made",
            "is_current": loop is asyncio.get_event_loop(),
            "open": not loop.is_closed(),
        }

    expected_given = "made" if current == "none yet" else True
    assert in_child(scenario) == {"is_given": expected_given, "is_current": True, "open": True}


def test_error_of_the_loop_policy_wins_over_a_failed_restore_of_the_warning_filters():
    """A plug-in's event loop policy that fails: its error leaves the
    construction, and one of putting the warning filters back is reported."""

    def scenario():
        import asyncio
        import sys
        import warnings

        reported = []
        sys.unraisablehook = lambda report: reported.append([type(report.exc_value).__name__, str(report.exc_value)])
        failed = []

        class Policy(asyncio.DefaultEventLoopPolicy):
            def get_event_loop(self):
                failed.append(True)
                raise ValueError("no loop here")

        class Filters(warnings.catch_warnings):
            def __exit__(self, *args):
                super().__exit__(*args)
                if failed:
                    raise OSError("filters broke")

        asyncio.set_event_loop_policy(Policy())
        warnings.catch_warnings = Filters
        try:
            Orchestrator()
        except ValueError as error:
            return {"error": str(error), "reported": reported}

    assert in_child(scenario) == {"error": "no loop here", "reported": [["OSError", "filters broke"]]}


@pytest.mark.parametrize(
    "keyword, argv, expected",
    [
        (None, [], None),
        ("", [], None),
        (False, [], None),
        ("None", [], None),
        (5, [], "5"),
        ("warning", ["-bringup_log_level", "debug"], "debug"),
        ("warning", ["-bringup_log_level", "DEBUG"], "debug"),
    ],
)
def test_bringup_log_level_setting(keyword, argv, expected):
    def scenario():
        return Orchestrator(bringup_log_level=keyword).bringup_log_level

    assert in_child(scenario, argv=["tidyrig", *argv]) == expected


def test_command_line_wins_over_keywords():
    def scenario():
        o = Orchestrator(topology_name="from_keyword", interactive=True, skip_teardown=False)
        return [o.interactive, o.skip_teardown, o.help, o.topology_name.split("_")[0]]

    argv = ["tidyrig", "-topology_name", "cli", "-interactive", "False", "-skip_teardown", "-help", "-other", "x"]
    assert in_child(scenario, argv=argv) == [False, True, True, "cli"]


def test_bad_command_line_shows_usage_and_raises_through_the_protocol(capfd):
    def scenario():
        from vantu.tidyrig.utils import bringup_globals

        calls = []
        bases.request_bringup_worker_server_shutdown = lambda: calls.append("shutdown")
        try:
            Orchestrator()
        except Exception as error:
            half_built = bringup_globals["bringup_instances"][-1]
            return {
                "raised": type(error).__name__,
                "cause": type(error.__cause__).__name__,
                "calls": calls,
                "registered": type(half_built).__name__,
                "has": sorted(n for n in ("help", "base_cli_parser", "testbed_config") if hasattr(half_built, n)),
            }

    out = in_child(scenario, argv=["tidyrig", "-bringup_log_level", "loud"])
    assert out == {
        "raised": "BringupWorkerException",
        "cause": "ArgsParseError",
        "calls": ["shutdown"],
        "registered": "Orchestrator",
        "has": ["base_cli_parser", "help"],
    }
    assert capfd.readouterr().out.startswith("usage: tidyrig [-bringup_log_level")


@pytest.mark.parametrize(
    "keywords, argv0, expected",
    [
        ({"jobkit": True, "topology_name": "lab", "taskid": 7}, "tidyrig", "lab_2024Mar05_09_08_07.000123_7"),
        ({"jobkit": True, "runinfo_dir": "/runs/job1"}, "tidyrig", "job1"),
        ({"jobkit": True, "runinfo_dir": "/runs/job1/", "taskid": 2}, "tidyrig", "job1_2"),
        ({"jobkit": True, "runinfo_dir": "/runs/job:1", "taskid": 0}, "tidyrig", "job_1"),
        ({}, "/usr/local/bin/tidyrig -x", "tidyrig_2024Mar05_09_08_07.000123"),
        ({"topology_name": "a:b", "taskid": 7}, "tidyrig", "a_b_2024Mar05_09_08_07.000123"),
        ({}, "", "_2024Mar05_09_08_07.000123"),
    ],
)
def test_topology_name(keywords, argv0, expected):
    def scenario():
        fixed_clock()
        return Orchestrator(**keywords).topology_name

    assert in_child(scenario, argv=[argv0]) == expected


def test_testbeds_are_loaded_class_wide_and_kept_when_not_named(tmp_path):
    static = tmp_path / "static.yaml"
    static.write_text("devices:\n  S1: {type: router}\n")
    logical = tmp_path / "logical.yaml"
    logical.write_text("devices:\n  R2: {logical: true}\n  R1: {logical: true}\n  S1: {}\n")
    broken = tmp_path / "broken.yaml"
    broken.write_text("devices: [\n")

    def scenario():
        import logging

        logging.getLogger("vantu.utils.yaml.loader").setLevel(logging.DEBUG)
        first = Orchestrator(testbed_file=str(static), logical_testbed_file=str(logical))
        out = {
            "static": BringUpWorkerBase.static_testbed_config,
            "logical": BringUpWorkerBase.logical_testbed_config,
            "logical_devices": BringUpBase.logical_devices,
            "own": "static_testbed_config" not in vars(type(first)),
            "yaml_loader_level": logging.getLogger("vantu.utils.yaml.loader").level,
        }
        Orchestrator()
        out["kept"] = BringUpWorkerBase.logical_testbed_config == out["logical"]
        try:
            Orchestrator(logical_testbed_file=str(broken))
        except Exception as error:
            out["error"] = type(error).__name__
        out["kept_after_error"] = BringUpWorkerBase.logical_testbed_config == out["logical"]
        return out

    out = in_child(scenario)
    assert out["static"] == {"devices": {"S1": {"type": "router"}}}
    assert out["logical"]["devices"]["R1"] == {"logical": True}
    assert out["logical_devices"] == ["R1", "R2"]
    assert out["own"] and out["kept"] and out["kept_after_error"]
    assert out["yaml_loader_level"] == 30
    assert out["error"] == "LoadError"


def test_settings_record_masks_secrets():
    def scenario():
        records = Records()
        Orchestrator(
            bringup_log_level="debug",
            clean_config={"devices": {"R1": {"password": "hunter2", "os": "x"}}},
            bringup_clean_config={"auth_token": "abc", "log_level": "info"},
        )
        return records.messages("DEBUG")

    lines = in_child(scenario)
    assert lines[0] == "Set log level : 10"
    assert "BringUpWorkerBase instantiated." in lines[1]
    settings = lines[2].split("\n")
    assert [line.split("=")[0] for line in settings] == [
        "interactive",
        "jobkit",
        "taskid",
        "runinfo_dir",
        "testbed_file",
        "logical_testbed_file",
        "clean_config",
        "bringup_clean_config",
        "bringup_log_level",
        "tb_yaml_output_file_name",
        "skip_teardown",
    ]
    assert "hunter2" not in lines[2] and "abc" not in lines[2]
    assert "'password': '******'" in lines[2] and "'auth_token': '******'" in lines[2]
    assert "'os': 'x'" in lines[2]


def test_set_log_level_and_set_interactive():
    def scenario():
        import logging

        o = Orchestrator()
        records = Records()
        o._set_log_level(logging.INFO)
        levels = [
            logging.getLogger(n).level
            for n in ("vantu.tidyrig.bases", "vantu.tidyrig.signal_guard", "vantu.tidyrig.utils")
        ]
        o._set_log_level(logging.DEBUG)
        o.set_interactive(0)
        return {"levels": levels, "lines": records.messages(), "interactive": o.interactive}

    out = in_child(scenario)
    assert out == {
        "levels": [20, 20, 20],
        "lines": ["Set log level : 10", "Setting interactive to 0."],
        "interactive": 0,
    }


def test_plugin_override_of_set_log_level_runs_during_construction():
    def scenario():
        import logging

        seen = []

        class Plugin(Orchestrator):
            def _set_log_level(self, level):
                super()._set_log_level(level)
                seen.append([level, hasattr(self, "testbed_config")])
                logging.getLogger("plugin").setLevel(level)

        Plugin(bringup_clean_config={"log_level": "error"})
        return [seen, logging.getLogger("plugin").level, logging.getLogger("asyncio").level]

    assert in_child(scenario) == [[[40, False]], 40, 30]


def test_signature_is_the_documented_one():
    import inspect

    params = inspect.signature(BringUpWorkerBase.__init__).parameters
    assert [(p.name, p.kind.name, p.default) for p in params.values()][1:4] == [
        ("args", "VAR_POSITIONAL", inspect.Parameter.empty),
        ("topology_name", "KEYWORD_ONLY", None),
        ("interactive", "KEYWORD_ONLY", False),
    ]
    assert json.dumps(list(params)[-2:]) == '["tb_yaml_output_file_name", "kwargs"]'


@pytest.mark.parametrize("extra", [("a", 1, 2), 7], ids=repr)
def test_parsed_options_that_are_not_pairs_fail_as_unpacking_fails(extra):
    def scenario():
        real = bases.parse_cli_args

        class OddItems(dict):
            def items(self):
                return list(dict.items(self)) + [extra]

        bases.parse_cli_args = lambda parser: OddItems(real(parser))
        try:
            Orchestrator()
        except (TypeError, ValueError) as error:
            return [type(error).__name__, str(error)]
        return "built"

    try:
        _name, _value = extra
    except (TypeError, ValueError) as error:
        expected = [type(error).__name__, str(error)]
    assert in_child(scenario, argv=["tidyrig"]) == expected
