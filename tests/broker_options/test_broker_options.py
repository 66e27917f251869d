"""The bring-up proxy's option set: every row hidden, parsed from the shared
command line."""

import argparse

import option_set_module
import pytest
from option_set_module import OptionSetModuleChecks, Recorder, action_of, group_of, parse_fixture

from vantu.tidyrig import broker_options
from vantu.tidyrig.utils import ArgsParseError, ArgvQuotingParser
from vantu.utils.strings import force_lower_str

LEVELS = ["debug", "info", "warning", "error", "critical"]
GROUP_CLEAN = "Clean"
GROUP_SELECTION = "Bringup Orchestrator selection"
ALL_OPTIONS = ["-clean_file", "-bringup_log_level", "-orchestrator"]


def filled_parser():
    return option_set_module.filled_parser(broker_options.populate_topology_broker_parser)


parse = parse_fixture(broker_options.populate_topology_broker_parser)


class TestModule(OptionSetModuleChecks):
    module = "vantu.tidyrig.broker_options"
    function = "populate_topology_broker_parser"
    imports = {"argparse": "argparse", "force_lower_str": "vantu.utils.strings:force_lower_str"}
    rows = len(ALL_OPTIONS)


class TestRegisteredRows:
    @pytest.fixture
    def parser(self):
        return filled_parser()

    def test_rows_and_groups_in_order(self, parser):
        assert [a.option_strings for a in parser._actions] == [[o] for o in ALL_OPTIONS]
        titles = [g.title for g in parser._action_groups]
        assert titles[-2:] == [GROUP_CLEAN, GROUP_SELECTION]
        assert len(titles) == 4  # the parser's own two sections and ours

    def test_clean_file_row(self, parser):
        action = action_of(parser, "-clean_file")
        assert type(action) is argparse._StoreAction
        assert (action.dest, action.nargs, action.metavar, action.type) == ("clean_files", "+", "FILE", None)
        assert group_of(parser, action).title == GROUP_CLEAN

    def test_log_level_row(self, parser):
        action = action_of(parser, "-bringup_log_level")
        assert type(action) is argparse._StoreAction
        assert (action.dest, action.type, action.nargs, action.metavar) == (
            "bringup_log_level",
            force_lower_str,
            None,
            None,
        )
        assert list(action.choices) == LEVELS
        assert group_of(parser, action).title not in (GROUP_CLEAN, GROUP_SELECTION)

    def test_orchestrator_row(self, parser):
        action = action_of(parser, "-orchestrator")
        assert type(action) is argparse._StoreAction
        assert (action.dest, action.type, action.nargs, action.metavar) == ("orchestrator", str, None, None)
        assert group_of(parser, action).title == GROUP_SELECTION

    def test_every_row_hidden_without_default(self, parser):
        for action in parser._actions:
            assert action.help is argparse.SUPPRESS, action.option_strings
            assert action.default is None and not action.required

    def test_adds_no_text_to_help_or_usage(self, parser):
        bare = ArgvQuotingParser(add_help=False)
        assert parser.format_help() == bare.format_help()
        assert parser.format_usage() == bare.format_usage()
        for fragment in ALL_OPTIONS + [GROUP_CLEAN, GROUP_SELECTION]:
            assert fragment not in parser.format_help()


class TestParse:
    @pytest.mark.parametrize(
        "args, expected",
        [
            (["-clean_file", "a.yaml", "b.yaml"], {"clean_files": ["a.yaml", "b.yaml"]}),
            (["-clean_file", "a.yaml", "-clean_file", "b.yaml", "c.yaml"], {"clean_files": ["b.yaml", "c.yaml"]}),
            # the file list ends at the next option, known or not
            (["-clean_file", "a.yaml", "-testbed_file", "tb.yaml"], {"clean_files": ["a.yaml"]}),
            (["-bringup_log_level", "Info"], {"bringup_log_level": "info"}),
            (["-bringup_log_level", "DEBUG"], {"bringup_log_level": "debug"}),
            (
                ["-orchestrator", "vantu.plugins.orch.MyOrchestrator"],
                {"orchestrator": "vantu.plugins.orch.MyOrchestrator"},
            ),
            (["-orchestrator=pkg.Orch"], {"orchestrator": "pkg.Orch"}),
            (
                [
                    "-help",
                    "--help",
                    "-testbed_file",
                    "tb.yaml",
                    "-logical_testbed_file",
                    "l.yaml",
                    "-tb_yaml_output_file_name",
                    "o.yaml",
                    "-topology_name",
                    "t",
                    "-skip_teardown",
                    "-interactive",
                    "False",
                ],
                {},
            ),
            ([], {}),
        ],
        ids=lambda v: " ".join(v) if isinstance(v, list) else None,
    )
    def test_yields(self, parse, args, expected):
        assert parse(*args) == expected

    def test_shared_command_line(self, parse):
        assert parse(
            "-testbed_file",
            "tb.yaml",
            "-clean_file",
            "c1.yaml",
            "c2.yaml",
            "-help",
            "-orchestrator",
            "a.b.Orch",
            "-bringup_log_level",
            "ERROR",
            "-debug",
        ) == {"clean_files": ["c1.yaml", "c2.yaml"], "orchestrator": "a.b.Orch", "bringup_log_level": "error"}

    @pytest.mark.parametrize(
        "args",
        [
            ["-bringup_log_level", "verbose"],
            ["-bringup_log_level"],
            ["-clean_file"],
            ["-clean_file", "-orchestrator", "a.B"],
            ["-orchestrator"],
        ],
        ids=" ".join,
    )
    def test_rejected(self, parse, args):
        with pytest.raises(ArgsParseError):
            parse(*args)


class TestExactRegistration:
    def test_calls_and_settings_passed(self):
        parser = Recorder()
        assert broker_options.populate_topology_broker_parser(parser) is None
        hidden = argparse.SUPPRESS
        assert parser.log == [
            ("parser", "group", GROUP_CLEAN),
            (GROUP_CLEAN, ("-clean_file",), {"dest": "clean_files", "nargs": "+", "metavar": "FILE", "help": hidden}),
            ("parser", ("-bringup_log_level",), {"type": force_lower_str, "choices": LEVELS, "help": hidden}),
            ("parser", "group", GROUP_SELECTION),
            (GROUP_SELECTION, ("-orchestrator",), {"action": "store", "type": str, "help": hidden}),
        ]

    def test_parser_error_reaches_the_caller_and_earlier_rows_stay(self):
        parser = ArgvQuotingParser(add_help=False)
        parser.add_argument("-bringup_log_level")
        with pytest.raises(argparse.ArgumentError) as info:
            broker_options.populate_topology_broker_parser(parser)
        assert "-bringup_log_level" in str(info.value)
        assert [a.option_strings[0] for a in parser._actions] == ["-bringup_log_level", "-clean_file"]
        assert [g.title for g in parser._action_groups][-1] == GROUP_CLEAN
