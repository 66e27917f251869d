"""The orchestrator worker's option set: what it registers and what the
shared command line yields through it."""

import argparse
import ast

import option_set_module
import pytest
from option_set_module import OptionSetModuleChecks, Recorder, action_of, group_of, parse_fixture

from vantu.tidyrig import launch_options
from vantu.tidyrig.utils import ArgsParseError, ArgvQuotingParser
from vantu.utils.strings import force_lower_str

TEXT_A = "Logging level for the bringup module."
TEXT_B = (
    "User-specified testbed configuration that may contain actual static device configuration and "
    "logical device constraints.  Logical devices are placeholders for actual devices.  "
)
TEXT_C = "The name of the synthesized Vantu testbed YAML file that is created after a topology has been launched."
TEXT_D = "Optional topology name."

LEVELS = ["debug", "info", "warning", "error", "critical"]
GROUP_LOGGING = "Bringup Logging options"
GROUP_INTEGRATION = "Bringup Vantu Integration options"
GROUP_UNIT_TEST = "Bringup Vantu Unit Test Enablement options"
ALL_OPTIONS = [
    "-help",
    "-bringup_log_level",
    "-testbed_file",
    "-logical_testbed_file",
    "-tb_yaml_output_file_name",
    "-topology_name",
    "-skip_teardown",
    "-interactive",
]


def filled_parser():
    return option_set_module.filled_parser(launch_options.populate_base_bringup_parser)


parse = parse_fixture(launch_options.populate_base_bringup_parser)


# What an orchestrator holds before the merge: its keyword values, `help`
# set to false by its constructor.
KEYWORDS = {
    "help": False,
    "bringup_log_level": "kw-level",
    "testbed_file": "kw-tb.yaml",
    "logical_testbed_file": "kw-logical.yaml",
    "tb_yaml_output_file_name": "kw-out.yaml",
    "topology_name": "kw-topology",
    "skip_teardown": "kw-skip",
    "interactive": "kw-interactive",
}


@pytest.fixture
def merged(parse):
    """merged(*args): the orchestrator's members after the parsed mapping is
    copied over its keyword values; nothing else may appear."""

    def run(*args):
        mapping = parse(*args)
        assert set(mapping) <= set(KEYWORDS), set(mapping) - set(KEYWORDS)
        return {**KEYWORDS, **mapping}

    return run


class TestModule(OptionSetModuleChecks):
    module = "vantu.tidyrig.launch_options"
    function = "populate_base_bringup_parser"
    imports = {
        "ast": "ast",
        "argparse": "argparse",
        "force_lower_str": "vantu.utils.strings:force_lower_str",
        "help_suppress_tidyrig": "vantu.tidyrig.utils:help_suppress_tidyrig",
    }
    rows = len(ALL_OPTIONS)


class TestRegisteredRows:
    @pytest.fixture
    def parser(self):
        return filled_parser()

    def test_rows_in_registration_order(self, parser):
        assert [a.option_strings for a in parser._actions] == [[o] for o in ALL_OPTIONS]

    def test_groups_created_in_order(self, parser):
        titles = [g.title for g in parser._action_groups]
        assert titles[-3:] == [GROUP_LOGGING, GROUP_INTEGRATION, GROUP_UNIT_TEST]
        assert len(titles) == 5  # the parser's own two sections and ours

    # option, group title (None: the parser itself), dest, action class, type, metavar, help
    ROWS = [
        ("-help", None, "help", argparse._StoreTrueAction, None, None, argparse.SUPPRESS),
        ("-testbed_file", GROUP_INTEGRATION, "testbed_file", argparse._StoreAction, str, "FILE", argparse.SUPPRESS),
        (
            "-logical_testbed_file",
            GROUP_INTEGRATION,
            "logical_testbed_file",
            argparse._StoreAction,
            str,
            "FILE",
            TEXT_B,
        ),
        (
            "-tb_yaml_output_file_name",
            GROUP_INTEGRATION,
            "tb_yaml_output_file_name",
            argparse._StoreAction,
            None,
            "FILE",
            TEXT_C,
        ),
        ("-skip_teardown", None, "skip_teardown", argparse._StoreConstAction, None, None, argparse.SUPPRESS),
        (
            "-interactive",
            GROUP_UNIT_TEST,
            "interactive",
            argparse._StoreAction,
            ast.literal_eval,
            None,
            argparse.SUPPRESS,
        ),
    ]

    @pytest.mark.parametrize("option, title, dest, kind, type_, metavar, help_", ROWS, ids=[r[0] for r in ROWS])
    def test_row(self, parser, option, title, dest, kind, type_, metavar, help_):
        action = action_of(parser, option)
        assert type(action) is kind
        assert (action.dest, action.type, action.metavar, action.help) == (dest, type_, metavar, help_)
        assert action.choices is None and action.nargs in (None, 0)
        assert action.default is (False if kind is argparse._StoreTrueAction else None)
        assert not action.required
        group = group_of(parser, action)
        if title is None:  # on the parser: its own "options" section
            assert group.title not in (GROUP_LOGGING, GROUP_INTEGRATION, GROUP_UNIT_TEST)
        else:
            assert group.title == title

    def test_skip_teardown_stores_true(self, parser):
        assert action_of(parser, "-skip_teardown").const is True

    def test_log_level_row(self, parser):
        action = action_of(parser, "-bringup_log_level")
        assert type(action) is argparse._StoreAction
        assert action.dest == "bringup_log_level"
        assert action.type is force_lower_str
        assert list(action.choices) == LEVELS
        assert action.nargs is None and action.metavar is None
        assert group_of(parser, action).title == GROUP_LOGGING

    def test_topology_name_row(self, parser):
        action = action_of(parser, "-topology_name")
        assert type(action) is argparse._StoreAction
        assert (action.dest, action.type, action.metavar) == ("topology_name", None, None)
        assert group_of(parser, action).title == GROUP_INTEGRATION


class TestHelpSuppression:
    """help_suppress_tidyrig is looked up at call time and decides rows 2 and 6."""

    @pytest.fixture
    def calls(self, monkeypatch):
        """Replaces help_suppress_tidyrig; records each text with the rows and
        groups present when it was called, and answers with the marker in
        `calls.answer` (the text itself when None)."""

        class Calls(list):
            pass

        calls = Calls()
        calls.answer = None
        calls.parser = ArgvQuotingParser(add_help=False)

        def fake(text):
            p = calls.parser
            calls.append((text, [a.option_strings[0] for a in p._actions], p._action_groups[-1].title))
            return text if calls.answer is None else calls.answer

        monkeypatch.setattr(launch_options, "help_suppress_tidyrig", fake)
        return calls

    def test_called_with_a_then_d_while_their_rows_register(self, calls):
        launch_options.populate_base_bringup_parser(calls.parser)
        assert calls == [
            (TEXT_A, ["-help"], GROUP_LOGGING),
            (
                TEXT_D,
                ["-help", "-bringup_log_level", "-testbed_file", "-logical_testbed_file", "-tb_yaml_output_file_name"],
                GROUP_INTEGRATION,
            ),
        ]

    def test_result_registered_unchanged(self, calls):
        marker = "help chosen by the utilities"
        calls.answer = marker
        launch_options.populate_base_bringup_parser(calls.parser)
        assert action_of(calls.parser, "-bringup_log_level").help == marker
        assert action_of(calls.parser, "-topology_name").help == marker

    def test_real_utility_result_registered(self):
        from vantu.tidyrig.utils import help_suppress_tidyrig

        parser = filled_parser()
        assert action_of(parser, "-bringup_log_level").help == help_suppress_tidyrig(TEXT_A)
        assert action_of(parser, "-topology_name").help == help_suppress_tidyrig(TEXT_D)

    def test_its_error_reaches_the_caller_and_earlier_rows_stay(self, monkeypatch):
        error = RuntimeError("no help today")

        def fake(text):
            if text == TEXT_D:
                raise error
            return text

        monkeypatch.setattr(launch_options, "help_suppress_tidyrig", fake)
        parser = ArgvQuotingParser(add_help=False)
        with pytest.raises(RuntimeError) as info:
            launch_options.populate_base_bringup_parser(parser)
        assert info.value is error
        assert [a.option_strings[0] for a in parser._actions] == ALL_OPTIONS[:5]

    # answer of help_suppress_tidyrig -> what the help must and must not show
    SHOWN = [
        "-logical_testbed_file FILE",
        "-tb_yaml_output_file_name FILE",
        GROUP_INTEGRATION,
        "The name of the synthesized Vantu testbed YAML file",
    ]
    NEVER = ["-help", "-testbed_file", "-skip_teardown", "-interactive", GROUP_UNIT_TEST]

    @pytest.mark.parametrize("visible", [True, False], ids=["shown", "suppressed"])
    def test_help_text(self, calls, visible):
        calls.answer = None if visible else argparse.SUPPRESS
        launch_options.populate_base_bringup_parser(calls.parser)
        text = calls.parser.format_help()
        for fragment in self.SHOWN:
            assert fragment in text
        for fragment in self.NEVER:
            assert fragment not in text
        for fragment in ["-bringup_log_level", "-topology_name", GROUP_LOGGING, TEXT_A, TEXT_D]:
            assert (fragment in text) is visible
        usage = calls.parser.format_usage()
        for option in ["-help", "-testbed_file", "-skip_teardown", "-interactive"]:
            assert f"[{option}" not in usage


class TestParse:
    @pytest.mark.parametrize(
        "args, expected",
        [
            (["-bringup_log_level", "WARNING"], {"bringup_log_level": "warning"}),
            (["-bringup_log_level", "Critical"], {"bringup_log_level": "critical"}),
            (["-interactive", "True"], {"interactive": True}),
            (["-interactive", "0"], {"interactive": 0}),
            (["-skip_teardown"], {"skip_teardown": True}),
            (["-testbed_file", "tb.yaml"], {"testbed_file": "tb.yaml"}),
            (["-logical_testbed_file", "/x/logical.yaml"], {"logical_testbed_file": "/x/logical.yaml"}),
            (["-logical_testbed_file=/x/logical.yaml"], {"logical_testbed_file": "/x/logical.yaml"}),
            (["-tb_yaml_output_file_name", "out.yaml"], {"tb_yaml_output_file_name": "out.yaml"}),
            (["-topology_name", "first", "-topology_name", "second"], {"topology_name": "second"}),
            # only the single-dash form is ours
            (["--help"], {}),
            (["-clean_file", "c1.yaml", "c2.yaml", "-orchestrator", "pkg.mod.Orch", "-debug"], {}),
            ([], {}),
        ],
        ids=lambda v: " ".join(v) if isinstance(v, list) else None,
    )
    def test_yields(self, merged, args, expected):
        assert merged(*args) == {**KEYWORDS, **expected}

    def test_false_literal_is_false_not_text(self, parse):
        assert parse("-interactive", "False")["interactive"] is False

    def test_help_is_a_flag_and_prints_nothing(self, merged, capsys):
        assert merged("-help") == {**KEYWORDS, "help": True}
        assert capsys.readouterr() == ("", "")

    def test_full_command_line(self, parse):
        assert parse(
            "-clean_file",
            "c.yaml",
            "-help",
            "-bringup_log_level",
            "Info",
            "-testbed_file",
            "tb.yaml",
            "-logical_testbed_file",
            "l.yaml",
            "-tb_yaml_output_file_name",
            "o.yaml",
            "-topology_name",
            "topo",
            "-skip_teardown",
            "-orchestrator",
            "a.B",
            "-interactive",
            "False",
        ) == {
            "help": True,
            "bringup_log_level": "info",
            "testbed_file": "tb.yaml",
            "logical_testbed_file": "l.yaml",
            "tb_yaml_output_file_name": "o.yaml",
            "topology_name": "topo",
            "skip_teardown": True,
            "interactive": False,
        }

    @pytest.mark.parametrize(
        "args",
        [
            ["-bringup_log_level", "verbose"],
            ["-interactive", "yes"],
            # evaluation is of literals only: a call is refused, not run
            ["-interactive", "__import__('os').getpid()"],
            ["-bringup_log_level"],
            ["-testbed_file"],
            ["-logical_testbed_file"],
            ["-tb_yaml_output_file_name"],
            ["-topology_name"],
            ["-interactive"],
        ],
        ids=" ".join,
    )
    def test_rejected(self, parse, args):
        with pytest.raises(ArgsParseError):
            parse(*args)


class TestExactRegistration:
    def test_calls_and_settings_passed(self):
        parser = Recorder()
        assert launch_options.populate_base_bringup_parser(parser) is None
        hidden = argparse.SUPPRESS
        assert parser.log == [
            ("parser", ("-help",), {"action": "store_true", "help": hidden}),
            ("parser", "group", GROUP_LOGGING),
            (GROUP_LOGGING, ("-bringup_log_level",), {"type": force_lower_str, "choices": LEVELS, "help": TEXT_A}),
            ("parser", "group", GROUP_INTEGRATION),
            (
                GROUP_INTEGRATION,
                ("-testbed_file",),
                {"action": "store", "type": str, "metavar": "FILE", "help": hidden},
            ),
            (
                GROUP_INTEGRATION,
                ("-logical_testbed_file",),
                {"action": "store", "type": str, "metavar": "FILE", "help": TEXT_B},
            ),
            (GROUP_INTEGRATION, ("-tb_yaml_output_file_name",), {"action": "store", "metavar": "FILE", "help": TEXT_C}),
            (GROUP_INTEGRATION, ("-topology_name",), {"action": "store", "help": TEXT_D}),
            ("parser", ("-skip_teardown",), {"action": "store_const", "const": True, "help": hidden}),
            ("parser", "group", GROUP_UNIT_TEST),
            (GROUP_UNIT_TEST, ("-interactive",), {"action": "store", "type": ast.literal_eval, "help": hidden}),
        ]

    def test_parser_error_reaches_the_caller_and_earlier_rows_stay(self):
        parser = ArgvQuotingParser(add_help=False)
        parser.add_argument("-testbed_file")
        with pytest.raises(argparse.ArgumentError) as info:
            launch_options.populate_base_bringup_parser(parser)
        assert "-testbed_file" in str(info.value)
        assert [a.option_strings[0] for a in parser._actions] == ["-testbed_file", "-help", "-bringup_log_level"]
        assert [g.title for g in parser._action_groups][-2:] == [GROUP_LOGGING, GROUP_INTEGRATION]
