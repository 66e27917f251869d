"""Tests of the package utilities stand-in (vantu.tidyrig.utils)."""

import argparse
import ast
import logging
import sys

import pytest

from vantu.tidyrig.utils import (
    ArgsParseError,
    ArgvQuotingParser,
    bringup_globals,
    get_image_sets,
    help_suppress_tidyrig,
    parse_cli_args,
    tear_down_all_topologies,
    unrecognised_cli_args,
    update_cleandefs_with_actual_device_names,
    validate_clean_devices,
    warn_deferred_unrecognised_cli_args,
    warn_unrecognised_cli_args,
)
from vantu.topology import Device, Testbed


def set_argv(monkeypatch, *arguments):
    argv = ["tidyrig"] + list(arguments)
    monkeypatch.setattr(sys, "argv", argv)
    return argv


def orchestrator_like_parser():
    parser = ArgvQuotingParser(add_help=False)
    parser.add_argument("-help", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("-bringup_log_level", type=str.lower, choices=["debug", "info", "warning", "error", "critical"])
    parser.add_argument("-topology_name")
    parser.add_argument("-skip_teardown", action="store_const", const=True)
    parser.add_argument("-clean_devices", nargs="*")
    parser.add_argument("-result_postback_token", nargs="+")
    parser.add_argument("-watchpane_host", default="localhost")
    return parser


class TestArgvQuotingParserInterface:
    """What the option sets and the help consolidation use of the parser."""

    def make(self):
        parser = ArgvQuotingParser(add_help=False)
        parser.prog = "tidyrig"
        parser.description = "Cleans devices."
        parser.epilog = "See the docs."
        parser.formatter_class = argparse.RawTextHelpFormatter
        group = parser.add_argument_group("Clean")
        group.add_argument("-clean_file", dest="clean_files", nargs="+", metavar="FILE", help="clean files")
        parser.add_argument("-hidden", help=argparse.SUPPRESS)
        return parser

    def test_settable_members_and_texts(self, capsys):
        parser = self.make()
        usage = parser.format_usage()
        assert usage.startswith("usage: tidyrig [-clean_file FILE [FILE ...]]")
        assert "-hidden" not in usage and "-h," not in usage  # no built-in help option
        text = parser.format_help()
        assert text.startswith(usage)
        for piece in ("Cleans devices.", "Clean:", "clean files", "See the docs."):
            assert piece in text
        parser.print_usage()
        assert capsys.readouterr().out == usage

    def test_suppressed_usage_leaves_the_help_without_its_usage_line(self):
        parser = self.make()
        parser.usage = argparse.SUPPRESS
        text = parser.format_help()
        assert "usage:" not in text
        assert text.startswith("Cleans devices.") and "-clean_file FILE" in text

    def test_hidden_option_is_still_parsed(self, monkeypatch):
        set_argv(monkeypatch, "-hidden", "x")
        assert parse_cli_args(self.make()) == {"hidden": "x"}


class TestParseCliArgs:
    def test_reads_known_options_and_passes_over_the_rest(self, monkeypatch):
        set_argv(
            monkeypatch,
            "-clean_file",
            "a.yaml",
            "b.yaml",
            "-topology_name",
            "lab",
            "--testbed-file",
            "tb.yaml",
            "-orchestrator",
            "pkg.Orch",
            "-bringup_log_level",
            "WARNING",
        )
        assert parse_cli_args(orchestrator_like_parser()) == {
            "help": False,
            "bringup_log_level": "warning",
            "topology_name": "lab",
            "watchpane_host": "localhost",
        }

    def test_leaves_out_none_values_but_delivers_other_defaults(self, monkeypatch):
        set_argv(monkeypatch)
        result = parse_cli_args(orchestrator_like_parser())
        # store_true's False and an explicit default are delivered; absent
        # options without a default (None) are not
        assert result == {"help": False, "watchpane_host": "localhost"}

    def test_returns_a_new_mutable_mapping_each_time(self, monkeypatch):
        set_argv(monkeypatch, "-topology_name", "lab")
        parser = orchestrator_like_parser()
        first = parse_cli_args(parser)
        first["topology_name"] = "changed"
        assert parse_cli_args(parser)["topology_name"] == "lab"

    def test_never_changes_the_argument_vector(self, monkeypatch):
        argv = set_argv(monkeypatch, "-topology_name", "lab", "-unknown", "x", "-clean_devices")
        before = list(argv)
        parse_cli_args(orchestrator_like_parser())
        assert sys.argv is argv
        assert sys.argv == before

    def test_value_joined_by_equals_sign(self, monkeypatch):
        set_argv(monkeypatch, "-topology_name=lab-1")
        assert parse_cli_args(orchestrator_like_parser())["topology_name"] == "lab-1"

    def test_last_occurrence_wins_and_empty_word_lists_are_kept(self, monkeypatch):
        set_argv(monkeypatch, "-topology_name", "a", "-topology_name", "b", "-clean_devices")
        result = parse_cli_args(orchestrator_like_parser())
        assert result["topology_name"] == "b"
        assert result["clean_devices"] == []

    @pytest.mark.parametrize(
        "arguments",
        [
            ["-bringup_log_level", "verbose"],  # not one of the choices
            ["-topology_name"],  # value missing
            ["-result_postback_token"],  # needs one or more values
        ],
        ids=["bad-choice", "missing-value", "missing-nargs-plus"],
    )
    def test_rejected_command_line_raises_instead_of_exiting(self, monkeypatch, arguments):
        set_argv(monkeypatch, *arguments)
        with pytest.raises(ArgsParseError) as caught:
            parse_cli_args(orchestrator_like_parser())
        assert str(caught.value)

    def test_literal_conversion_error_is_an_args_parse_error(self, monkeypatch):
        parser = ArgvQuotingParser(add_help=False)
        parser.add_argument("-interactive", type=ast.literal_eval)
        set_argv(monkeypatch, "-interactive", "False")
        assert parse_cli_args(parser) == {"interactive": False}
        set_argv(monkeypatch, "-interactive", "yes")
        with pytest.raises(ArgsParseError):
            parse_cli_args(parser)

    @pytest.mark.parametrize(
        "arguments",
        [
            ["-result_postback_tok", "SECRET"],
            ["-result_postback_token_", "SECRET"],
            ["-result_postback", "SECRET"],
            ["-topology", "lab"],
            ["-topology=lab"],
        ],
    )
    def test_no_prefix_of_a_single_dash_option_is_accepted(self, monkeypatch, arguments):
        set_argv(monkeypatch, *arguments)
        result = parse_cli_args(orchestrator_like_parser())
        assert "result_postback_token" not in result
        assert "topology_name" not in result

    def test_no_prefix_of_a_double_dash_option_is_accepted(self, monkeypatch):
        parser = ArgvQuotingParser(add_help=False, allow_abbrev=True)
        parser.add_argument("--result-postback-token", nargs="+")
        set_argv(monkeypatch, "--result-postback", "SECRET")
        assert parse_cli_args(parser) == {}
        set_argv(monkeypatch, "--result-postback-token", "SECRET", "TOO")
        assert parse_cli_args(parser) == {"result_postback_token": ["SECRET", "TOO"]}

    def test_one_letter_option_with_attached_value_still_works(self, monkeypatch):
        parser = ArgvQuotingParser(add_help=False)
        parser.add_argument("-v")
        set_argv(monkeypatch, "-vDEBUG")
        assert parse_cli_args(parser) == {"v": "DEBUG"}

    def test_help_option_prints_the_help_and_ends_with_status_0(self, monkeypatch, capsys):
        parser = ArgvQuotingParser(add_help=False, prog="tidyrig", description="The tool.")
        group = parser.add_argument_group("Help")
        group.add_argument("-help", action="help", help="show this help message and exit")
        set_argv(monkeypatch, "-clean_file", "x.yaml", "-help")
        with pytest.raises(SystemExit) as exited:
            parse_cli_args(parser)
        assert exited.value.code == 0
        out = capsys.readouterr().out
        assert "usage: tidyrig" in out and "The tool." in out


def tool_like_parser():
    parser = ArgvQuotingParser(add_help=False)
    parser.add_argument("-testbed_file")
    parser.add_argument("-clean_file", dest="clean_files", nargs="+")
    parser.add_argument("-clean_devices", nargs="*")
    parser.add_argument("-result_postback_token", nargs="+")
    parser.add_argument("-debug", action="store_true")
    return parser


def worker_like_parser():
    parser = ArgvQuotingParser(add_help=False)
    parser.add_argument("-testbed_file")
    parser.add_argument("-interactive", type=ast.literal_eval)
    return parser


class TestUnrecognisedArguments:
    """What every option set of a process passed over, by position."""

    @pytest.fixture(autouse=True)
    def fresh_notes(self, monkeypatch):
        import vantu.tidyrig.utils as utils

        monkeypatch.setattr(utils, "_passed_over", {"argv": None, "positions": None, "deferred": None})

    @pytest.mark.parametrize(
        "arguments, parsers, expected",
        [
            # the same text as a known option's value and after a typo
            (["-clean_devices", "R1", "-clean_device", "R1"], [tool_like_parser], ["-clean_device", "R1"]),
            (["-testbed_file", "tb.yaml", "tb.yaml"], [tool_like_parser], ["tb.yaml"]),
            (["-testbed_file", "-", "-"], [tool_like_parser], ["-"]),
            (["-testbed_file", "", "", "-x"], [tool_like_parser], ["", "-x"]),
            (["--clean_devices=R1", "-debug"], [tool_like_parser], ["--clean_devices=R1"]),
            (["-clean_devices", "-rf"], [tool_like_parser], ["-rf"]),
            (["-result_postback_token", "-5", "-x"], [tool_like_parser], ["-x"]),
            (["-testbed_file=tb.yaml", "-pdb"], [tool_like_parser], []),
            # words one set passes over and another takes
            (
                ["-clean_file", "c.yaml", "-interactive", "False", "-typo", "False"],
                [tool_like_parser, worker_like_parser],
                ["-typo", "False"],
            ),
            # the same value of two options, each known to one set only
            (["-clean_file", "True", "-interactive", "True"], [tool_like_parser, worker_like_parser], []),
            (["-interactive", "False"], [tool_like_parser], ["-interactive", "False"]),
            (["-interactive", "False"], [tool_like_parser, worker_like_parser], []),
            ([], [tool_like_parser], []),
        ],
    )
    def test_words_no_parser_took(self, monkeypatch, arguments, parsers, expected):
        set_argv(monkeypatch, *arguments)
        for make in parsers:
            parse_cli_args(make())
        assert unrecognised_cli_args() == expected

    @pytest.mark.parametrize(
        "arguments, expected",
        [
            (["-vZ", "-debug"], ["-vZ"]),
            # the user's own -Z and the one argparse cut from -vxZ
            (["-Z", "-vxZ"], ["-Z", "-vxZ"]),
            (["-vZ=1"], ["-vZ=1"]),
            (["-vx", "-Z"], ["-Z"]),
        ],
    )
    def test_a_word_argparse_cuts_is_named_as_written(self, monkeypatch, arguments, expected):
        """From 3.13 on argparse takes the known one-letter flags off the
        front of "-vZ" and passes over a text of its own ("-Z"); before, it
        refuses the word."""
        set_argv(monkeypatch, *arguments)
        parser = tool_like_parser()
        parser.add_argument("-v", action="store_true")
        parser.add_argument("-x", action="store_true")
        if sys.version_info < (3, 13) and expected != ["-Z"]:
            with pytest.raises(ArgsParseError, match="ignored explicit argument"):
                parse_cli_args(parser)
            return
        assert parse_cli_args(parser)["v"] is True
        assert unrecognised_cli_args() == expected

    def test_a_value_told_apart_from_an_equal_word_is_a_plain_text(self, monkeypatch):
        set_argv(monkeypatch, "-testbed_file", "-", "-clean_devices", "-", "-")
        values = parse_cli_args(tool_like_parser())
        assert values["testbed_file"] == "-" and type(values["testbed_file"]) is str
        assert values["clean_devices"] == ["-", "-"] and {type(word) for word in values["clean_devices"]} == {str}

    def test_another_command_line_starts_afresh(self, monkeypatch):
        set_argv(monkeypatch, "-typo", "x")
        parse_cli_args(tool_like_parser())
        set_argv(monkeypatch, "-testbed_file", "x")
        assert unrecognised_cli_args() == []
        parse_cli_args(tool_like_parser())
        assert unrecognised_cli_args() == []

    def test_one_warning_then_nothing(self, monkeypatch, caplog):
        set_argv(monkeypatch, "-clean_device", "R1")
        parse_cli_args(tool_like_parser())
        tool_logger = logging.getLogger("tool")
        with caplog.at_level(logging.WARNING):
            warn_unrecognised_cli_args(tool_logger)
            warn_unrecognised_cli_args(tool_logger)
        assert [(r.name, r.getMessage()) for r in caplog.records] == [
            ("tool", "Options not recognised, passed through: -clean_device R1")
        ]

    def test_a_deferred_warning_is_left_to_the_worker(self, monkeypatch, caplog):
        set_argv(monkeypatch, "-clean_device", "R1", "-interactive", "False")
        parse_cli_args(tool_like_parser())
        tool_logger = logging.getLogger("tool")
        with caplog.at_level(logging.WARNING):
            warn_unrecognised_cli_args(tool_logger, defer=True)
            assert caplog.records == []
            # in the worker server process: its orchestrator's set parses too
            parse_cli_args(worker_like_parser())
            warn_deferred_unrecognised_cli_args()
            warn_deferred_unrecognised_cli_args()
        assert [(r.name, r.getMessage()) for r in caplog.records] == [
            ("tool", "Options not recognised, passed through: -clean_device R1")
        ]

    def test_nothing_deferred_nothing_logged(self, monkeypatch, caplog):
        set_argv(monkeypatch, "-typo")
        parse_cli_args(worker_like_parser())
        with caplog.at_level(logging.WARNING):
            warn_deferred_unrecognised_cli_args()
        assert caplog.records == []


class TestValidateCleanDevices:
    @pytest.mark.parametrize(
        "value, expected",
        [
            (None, None),
            ([], []),
            ("", []),
            ("   ", []),
            (["R1", "R2"], [["R1", "R2"]]),
            (("R1",), [["R1"]]),
            ([["R1", "R2"], "R3"], [["R1", "R2"], ["R3"]]),
            ([["R1"], ["R2", "R3"]], [["R1"], ["R2", "R3"]]),
            ([101, "R2"], [["101", "R2"]]),
            ("R1", [["R1"]]),
            ("R1 R2", [["R1", "R2"]]),
            ("R1, R2", [["R1", "R2"]]),
            ("[R1, R2]", [["R1", "R2"]]),
            ("[[dev1, dev2], dev3]", [["dev1", "dev2"], ["dev3"]]),
            ("[[dev1,dev2],[dev3]]", [["dev1", "dev2"], ["dev3"]]),
            ("[ [ dev-1 dev_2.a ] , dev/3 ]", [["dev-1", "dev_2.a"], ["dev/3"]]),
            ("[[], R3]", [[], ["R3"]]),
            ("[]", []),
            # the text form of a list, as the driver makes it from a clean file
            (str(["R1", "R2"]), [["R1", "R2"]]),
            (str([["R1", "R2"], "R3"]), [["R1", "R2"], ["R3"]]),
            ('[["a b", c]]', [["a b", "c"]]),
        ],
    )
    def test_accepted_forms(self, value, expected):
        assert validate_clean_devices(value) == expected

    @pytest.mark.parametrize(
        "value",
        [
            "[[R1, R2], R3",
            "[R1]]",
            "R1]",
            "[[[R1]]]",
            "[R1,,R2]",
            "[,R1]",
            "[R1] R2",
            "a'b'",
            "['unterminated]",
            "''",
            42,
            {"R1": None},
            [None],
            [True],
            [["R1", ["R2"]]],
            [{"name": "R1"}],
        ],
    )
    def test_rejected_values(self, value):
        with pytest.raises(ValueError):
            validate_clean_devices(value)

    @pytest.mark.parametrize(
        "template",
        [
            "__import__('pathlib').Path({path!r}).touch()",
            "[open({path!r}, 'w')]",
            "[[__import__('os').system('touch ' + {path!r})]]",
        ],
    )
    def test_text_is_parsed_never_evaluated(self, tmp_path, template):
        marker = tmp_path / "evaluated"
        text = template.format(path=str(marker))
        with pytest.raises(ValueError):
            validate_clean_devices(text)
        assert not marker.exists()


class TestGetImageSets:
    def test_no_image_option_gives_none(self):
        assert get_image_sets({}) is None
        assert get_image_sets({"device_image": None, "image_set": [], "clean_separator": ":"}) is None

    def test_per_kind_options_split_at_the_first_separator(self):
        cliargs = {
            "device_image": [["R1:/img/a.bin", "R2:tftp://srv/b.bin"], ["R1:/img/c.bin"]],
            "os_image": [["iosxe:/img/os.bin"]],
            "group_image": [["core:/g.bin"]],
            "platform_image": [["n9k:/p.bin"]],
            "clean_separator": ":",
        }
        assert get_image_sets(cliargs) == {
            "device": {"R1": ["/img/a.bin", "/img/c.bin"], "R2": ["tftp://srv/b.bin"]},
            "os": {"iosxe": ["/img/os.bin"]},
            "group": {"core": ["/g.bin"]},
            "platform": {"n9k": ["/p.bin"]},
        }

    def test_custom_separator(self):
        assert get_image_sets({"device_image": [["R1=/a:b"]], "clean_separator": "="}) == {"device": {"R1": ["/a:b"]}}

    def test_json_sets_are_applied_first_and_options_replace_the_same_name(self):
        cliargs = {
            "image_set": [['{"device": {"R1": "/json/r1", "R2": ["/json/r2a",', '"/json/r2b"]}}']],
            "device_image": [["R1:/opt/r1"]],
        }
        assert get_image_sets(cliargs) == {"device": {"R1": ["/opt/r1"], "R2": ["/json/r2a", "/json/r2b"]}}

    @pytest.mark.parametrize(
        "cliargs",
        [
            {"device_image": [["R1/no/separator"]]},
            {"device_image": [[":/no/name"]]},
            {"device_image": [["R1:"]]},
            {"image_set": [["{not json"]]},
            {"image_set": [['["a", "list"]']]},
            {"image_set": [['{"rack": {"a": "/x"}}']]},
            {"image_set": [['{"device": {"R1": 5}}']]},
        ],
    )
    def test_malformed_values_are_rejected(self, cliargs):
        with pytest.raises(ValueError):
            get_image_sets(cliargs)


class TestUpdateCleandefs:
    @pytest.fixture
    def testbed(self):
        return Testbed(
            name="tb",
            devices={
                "R1": Device("R1", alias="uut"),
                "virt-7": Device("virt-7", alias="helper"),
                "virt-8": Device("virt-8", alias="helper"),
                "R9": Device("R9"),
            },
        )

    def test_logical_names_are_replaced_in_place(self, testbed):
        devices = ["uut", "helper", "R9", "ghost"]
        first = {"class": "x.Y", "devices": devices}
        second = {"class": "x.Z", "devices": ["R1"]}
        assert update_cleandefs_with_actual_device_names(testbed, first, second) is None
        assert first["devices"] is devices
        # first device with the alias wins; actual and unknown names stay
        assert devices == ["R1", "virt-7", "R9", "ghost"]
        assert second["devices"] == ["R1"]

    def test_an_actual_device_name_is_kept_even_if_another_device_has_it_as_alias(self):
        testbed = Testbed(devices={"A": Device("A"), "B": Device("B", alias="A")})
        cleandef = {"devices": ["A"]}
        update_cleandefs_with_actual_device_names(testbed, cleandef)
        assert cleandef["devices"] == ["A"]

    def test_definitions_without_a_device_list_are_left_alone(self, testbed):
        no_list = {"class": "x.Y"}
        text_devices = {"devices": "uut"}
        update_cleandefs_with_actual_device_names(testbed, no_list, text_devices, None, "junk")
        assert no_list == {"class": "x.Y"}
        assert text_devices == {"devices": "uut"}

    def test_testbed_without_devices_changes_nothing(self):
        cleandef = {"devices": ["uut"]}
        update_cleandefs_with_actual_device_names(None, cleandef)
        assert cleandef == {"devices": ["uut"]}


class FakeOrchestrator:
    def __init__(self, name, shutting_down=False, fail=None, truth=True):
        self.name = name
        if shutting_down is not None:
            self.shutting_down = shutting_down
        self.fail = fail
        self.truth = truth
        self.teardowns = 0

    def __bool__(self):
        return self.truth

    def __repr__(self):
        return "<orchestrator %s>" % self.name

    def tear_down_topology(self):
        self.teardowns += 1
        if self.fail:
            raise self.fail


class TestTearDownAllTopologies:
    def test_registry_exists_at_load_as_a_list(self):
        assert isinstance(bringup_globals["bringup_instances"], list)

    def test_tears_down_live_orchestrators_and_goes_on_past_errors(self, monkeypatch, caplog):
        failing = FakeOrchestrator("failing", fail=RuntimeError("teardown broke"))
        healthy = FakeOrchestrator("healthy")
        closing = FakeOrchestrator("closing", shutting_down=True)
        half_built = FakeOrchestrator("half-built", shutting_down=None)
        false_one = FakeOrchestrator("false", truth=False)
        registry = [failing, closing, half_built, false_one, healthy]
        monkeypatch.setitem(bringup_globals, "bringup_instances", registry)

        with caplog.at_level(logging.ERROR, logger="vantu.tidyrig.utils"):
            assert tear_down_all_topologies() is None

        # a half-built orchestrator counts as not shutting down
        assert [o.teardowns for o in registry] == [1, 0, 1, 0, 1]
        assert any("teardown broke" in (record.exc_text or "") for record in caplog.records)
        # the registry itself is never changed
        assert bringup_globals["bringup_instances"] == registry

    def test_interrupt_is_not_swallowed(self, monkeypatch):
        interrupted = FakeOrchestrator("interrupted", fail=KeyboardInterrupt())
        later = FakeOrchestrator("later")
        monkeypatch.setitem(bringup_globals, "bringup_instances", [interrupted, later])
        with pytest.raises(KeyboardInterrupt):
            tear_down_all_topologies()
        assert later.teardowns == 0


@pytest.mark.parametrize(
    "program, hidden",
    [
        ("/usr/bin/bringup", True),
        ("bringup", True),
        ("vantu-bringup", True),
        ("tidyrig", False),
        ("/usr/bin/vantu", False),
        ("bringup2", False),
        ("BRINGUP", False),
        ("", False),
    ],
)
def test_help_suppress_tidyrig(monkeypatch, program, hidden):
    monkeypatch.setattr(sys, "argv", [program])
    expected = argparse.SUPPRESS if hidden else "Optional topology name."
    assert help_suppress_tidyrig("Optional topology name.") == expected


def test_module_loads_no_bringup_module():
    # the clean engine and reporter are loaded before the broker; the
    # utilities must not drag the bases or the broker in
    import subprocess

    code = (
        "import sys, vantu.tidyrig.utils, vantu.tidyrig.exceptions, vantu.tidyrig.schema, "
        "vantu.tidyrig.reporter, vantu.tidyrig.loader, vantu.tidyrig; "
        "bad = [m for m in ('vantu.tidyrig.bases', 'vantu.tidyrig.topology_broker', "
        "'vantu.tidyrig.worker', 'vantu.tidyrig.loader.markup') if m in sys.modules]; "
        "print(bad); sys.exit(1 if bad else 0)"
    )
    completed = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        env=dict(__import__("os").environ, PYTHONPATH=":".join(sys.path)),
    )
    assert completed.returncode == 0, completed.stdout + completed.stderr
