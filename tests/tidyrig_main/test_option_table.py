"""The tool's option table: forms, groups, defaults, the joining action and
the command-line record with its masked tokens."""

import argparse
import logging

import pytest

from vantu.tidyrig import tidyrig_main as tm
from vantu.tidyrig.utils import ArgvQuotingParser, parse_cli_args


def table(commandline, legacy):
    parser = ArgvQuotingParser(add_help=False)
    tm.add_parser_arguments(parser, commandline, legacy)
    return parser


def options(parser):
    return [s for a in parser._actions for s in a.option_strings]


def groups(parser):
    return [g.title for g in parser._action_groups[2:]]


@pytest.mark.parametrize(
    "commandline, legacy, count, titles",
    [
        (
            True,
            True,
            31,
            [
                "Testbed",
                "Clean",
                "Logging",
                "Notification options",
                "Bringup Orchestrator selection",
                "Debugging",
                "Resultra Integration",
                "Watchpane",
            ],
        ),
        (
            False,
            True,
            16,
            [
                "Logging",
                "Notification options",
                "Bringup Orchestrator selection",
                "Debugging",
                "Resultra Integration",
                "Watchpane",
            ],
        ),
        (None, None, 16, None),
    ],
)
def test_table_size_and_groups(argv, commandline, legacy, count, titles):
    argv("tidyrig")
    parser = table(commandline, legacy)
    assert len(options(parser)) == count
    if titles:
        assert groups(parser) == titles


def test_forms_are_exclusive(argv):
    argv("tidyrig")
    legacy, current = options(table(True, True)), options(table(True, False))
    assert legacy[0] == "-testbed_file" and current[0] == "--testbed-file"
    assert current[-1] == "--watchpane-callback-token"
    assert [("-" + s.replace("_", "-")) for s in legacy] == current
    assert not set(legacy) & set(current)
    assert "-testbed_file" not in options(table(False, True))
    assert "-runinfo_dir" not in options(table(False, True))


def test_defaults_of_absent_options(argv):
    argv("tidyrig")
    values = parse_cli_args(table(True, True))
    assert values["no_mail"] is False and values["watchpane"] is False and values["no_logdir"] is False
    assert "debug" not in values  # none: left out of the mapping
    assert values["watchpane_host"] == "localhost" and values["watchpane_port"] == ""
    assert values["clean_separator"] == ":"
    assert values["runinfo_dir"] == tm.DEFAULT_DIR_LOG + "/runinfo"
    assert values["archive_dir"] == tm.DEFAULT_DIR_LOG + "/archive"
    assert "testbed_file" not in values and "result_postback_token" not in values


def test_values_as_given(argv):
    argv(
        "tidyrig",
        "-clean_devices",
        "R1",
        "R2",
        "-clean_device_image",
        "a:x",
        "b:y",
        "-clean_device_image",
        "c:z",
        "-result_postback_token",
        "t1",
        "t2",
        "-result_postback_token",
        "t3",
        "t4",
        "-watchpane_port",
        "8080",
        "-clean_file",
        "a.yaml",
        "b.yaml",
        "-debug",
    )
    values = parse_cli_args(table(True, True))
    assert values["clean_devices"] == ["R1", "R2"]
    assert values["device_image"] == [["a:x", "b:y"], ["c:z"]]
    assert values["result_postback_token"] == "t3 t4"
    assert values["watchpane_port"] == "8080"
    assert values["clean_files"] == ["a.yaml", "b.yaml"]
    assert values["debug"] is True


def test_clean_devices_without_words_is_an_empty_list(argv):
    argv("tidyrig", "-clean_devices")
    assert parse_cli_args(table(True, True))["clean_devices"] == []


def test_help_texts(argv):
    argv("tidyrig")
    text = table(True, False).format_help()
    assert "--result-postback-token" not in text and "--no-logdir" not in text  # hidden
    help_of = {a.dest: a.help for a in table(True, False)._actions}
    assert help_of["loglevel"] == "tidyrig logging level. eg: -loglevel='INFO'"
    assert help_of["clean_files"].startswith("YAML File containing clean/bringup\nconfiguration details.")
    assert help_of["clean_devices"].endswith(
        'separated by spaces.  To clean groups of devices sequentially, specify as "[[dev1, dev2], dev3]".'
    )
    assert help_of["watchpane_port"] == "Specify port for watchpane server. "
    assert help_of["clean_separator"] == argparse.SUPPRESS


@pytest.mark.parametrize(
    "command, hidden",
    [("/opt/bin/bringup", True), ("bringup", True), ("tidyrig", False), ("bringupx", False), ("BRINGUP", False)],
)
def test_orchestrator_hidden_under_bringup(argv, command, hidden):
    argv(command)
    parser = table(False, True)
    action = next(a for a in parser._actions if a.dest == "orchestrator")
    assert (action.help == argparse.SUPPRESS) is hidden
    argv(command, "-orchestrator", "m.C")
    assert parse_cli_args(parser)["orchestrator"] == "m.C"


def test_command_line_record_masks_tokens(argv, caplog):
    argv(
        "tidyrig",
        "-testbed_file",
        "tb.yaml",
        "-result_postback_token",
        "sEcr3t",
        "more",
        "-no_mail",
        "-watchpane_callback_token=cb-Tok3n",
        "--watchpane-callback-token",
        "x9x9",
    )
    with caplog.at_level(logging.INFO, logger="vantu.tidyrig.tidyrig_main"):
        table(True, True)
        table(True, False)  # no record in the current form
        table(False, True)  # nor without a command line
    records = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Command line : ")]
    assert records == [
        "Command line : ['tidyrig', '-testbed_file', 'tb.yaml', '-result_postback_token', '******', '******', "
        "'-no_mail', '-watchpane_callback_token=******', '--watchpane-callback-token', '******']"
    ]


@pytest.mark.parametrize("value", ["-1234", "-0.5", "-.25", "-"])
def test_command_line_record_masks_a_token_the_parser_takes_though_it_starts_with_a_dash(argv, caplog, value):
    words = ["tidyrig", "-result_postback_token", value, "-no_mail"]
    argv(*words)
    with caplog.at_level(logging.INFO, logger="vantu.tidyrig.tidyrig_main"):
        parser = table(True, True)
    assert parser.parse_known_args(words[1:])[0].result_postback_token == value
    records = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Command line : ")]
    assert records == ["Command line : ['tidyrig', '-result_postback_token', '******', '-no_mail']"]


def test_join_action_is_made_per_call(argv):
    argv("tidyrig")
    first = next(a for a in table(False, True)._actions if a.dest == "result_postback_token")
    second = next(a for a in table(False, True)._actions if a.dest == "result_postback_token")
    assert type(first).__name__ == "JoinNargsAction" and type(first) is not type(second)
    assert issubclass(type(first), argparse.Action)


def test_empty_argument_vector_fails(argv):
    argv()
    with pytest.raises(IndexError):
        table(False, True)
