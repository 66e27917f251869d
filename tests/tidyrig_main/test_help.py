"""Parsers and the consolidated help: bare commands, help detection in both
forms, the usage entries of each option set, the proxy's texts and the help
exit."""

import sys

import pytest
from bringup_double import install
from driver_helpers import child_env

from vantu.tidyrig import tidyrig_main as tm
from vantu.tidyrig.utils import ArgvQuotingParser


@pytest.fixture
def driver_shell():
    """A driver object without construction, for the parser operations."""
    shell = tm.TidyrigMain.__new__(tm.TidyrigMain)
    shell.help_requested = False
    return shell


@pytest.mark.parametrize(
    "words, legacy, appended, requested",
    [
        (["tidyrig"], True, "-help", True),
        (["tidyrig"], False, "--help", True),
        (["tidyrig", "--help"], True, None, True),
        (["tidyrig", "x", "-help"], False, None, True),
        (["tidyrig", "-h"], True, None, False),
        (["tidyrig", "-HELP"], True, None, False),
        (["tidyrig", "-help=1"], True, None, False),
        (["tidyrig", "help"], True, None, False),
        (["-help", "x"], True, None, False),
    ],
)
def test_help_detection(argv, driver_shell, words, legacy, appended, requested):
    argv(*words)
    parser = driver_shell.configure_parser(True, legacy)
    assert sys.argv == words + ([appended] if appended else [])
    assert driver_shell.help_requested is requested
    assert [s for a in parser._actions for s in a.option_strings] == ["-help" if legacy else "--help"]


def test_main_parser_without_command_line(argv, driver_shell):
    argv("tidyrig", "-help")
    parser = driver_shell.configure_parser(False, True)
    assert parser._actions == [] and sys.argv == ["tidyrig", "-help"] and driver_shell.help_requested is False
    assert parser.prog == "tidyrig" and "tidyrig command line arguments follow." in parser.description
    assert parser.formatter_class is tm.ExtendableFormatter


def test_usage_entry_shape(driver_shell):
    parser = ArgvQuotingParser(add_help=False, prog="abcdefghi")
    parser.add_argument("-opt")
    driver_shell.local_parser = parser
    usages, helps = driver_shell._get_local_usage_help()
    assert usages == ["\n", " " * len("usage: abcdefghi "), "[-opt OPT]"]
    assert helps == [parser.format_help()] and "usage:" not in helps[0]


def test_parser_without_bracket_gives_no_usage_entry(driver_shell):
    parser = ArgvQuotingParser(add_help=False, prog="p")
    parser.add_argument("positional")
    driver_shell.local_parser = parser
    usages, helps = driver_shell._get_local_usage_help()
    assert usages == [] and helps and "usage" not in parser.format_help()


def test_local_texts_accumulate_per_driver(argv, publishing):
    argv("tidyrig", "-no_logdir")
    before = len(tm.ExtendableFormatter.usages)
    drivers = [tm.TidyrigMain(commandline=True), tm.TidyrigMain(commandline=True)]
    added = tm.ExtendableFormatter.usages[before:]
    assert len(added) == 6 and added[:3] == added[3:]
    for driver in drivers:
        driver.cleanup()


def test_contained_help_from_the_proxy(monkeypatch, driver_shell):
    double = install(monkeypatch, tm)
    proxy = double(
        interactive=True,
        orchestrator="m.C",
        testbed_file=None,
        bringup_log_level="critical",
        clean_config={},
        bringup_clean_config={},
        debug=False,
    )
    driver_shell.bringup = proxy
    driver_shell.parser = driver_shell.configure_parser(False, True)
    usages, helps = list(tm.ExtendableFormatter.usages), list(tm.ExtendableFormatter.helps)
    proxy.__enter__()
    driver_shell.update_contained_help()
    assert tm.ExtendableFormatter.usages == usages + double.usages + ["\n"]
    assert tm.ExtendableFormatter.helps == helps + double.helps
    proxy.__exit__(None, None, None)
    with pytest.raises(TypeError):
        driver_shell.update_contained_help()  # the worker is gone: no lists


HELP_RUN = """
import sys
sys.argv = {argv!r}
from vantu.tidyrig import tidyrig_main as tm
tm.TidyrigMain(commandline=True, legacy={legacy})
print("NOT REACHED")
"""


@pytest.mark.parametrize(
    "argv, legacy",
    [
        (["tidyrig"], True),
        (["tidyrig"], False),
        (["tidyrig", "-help"], True),
        (["tidyrig", "--help"], False),
        (["tidyrig", "--help"], True),  # the form the main parser does not know
        (["tidyrig", "-help"], False),
    ],
)
def test_help_exit_prints_one_merged_help(fresh, tmp_path, argv, legacy):
    # a bare command stays bare; the others name a run-info root, which help
    # mode must not create
    words = argv if len(argv) == 1 else argv + ["-runinfo_dir" if legacy else "--runinfo-dir", str(tmp_path / "r")]
    code = HELP_RUN.format(argv=words, legacy=legacy)
    proc = fresh(code, cwd=tmp_path, env=child_env())
    out = proc.stdout
    assert "NOT REACHED" not in out
    assert out.count("usage: tidyrig") == 1
    assert "A tool to perform dynamic topology bringup and/or physical device clean." in out
    assert ("-testbed_file" if legacy else "--testbed-file") in out
    assert "show this help message and exit" in out
    assert not (tmp_path / "r").exists()


def test_help_with_bring_up_merges_the_proxy_texts(argv, publishing, monkeypatch, capsys):
    double = install(monkeypatch, tm)
    argv("tidyrig", "-help", "-orchestrator", "m.Orch")
    with pytest.raises(SystemExit) as ended:
        tm.TidyrigMain(commandline=True)
    assert ended.value.code == 0
    (proxy,) = double.instances
    assert proxy.kwargs["bringup_log_level"] == "critical" and proxy.events[-1][0] == "exit"
    out = capsys.readouterr().out
    assert out.count("usage: tidyrig") == 1
    assert "[-orch_opt X]" in out and "orchestrator help" in out
    assert out.index("-testbed_file") < out.index("orchestrator help")


VANTU_CLEAN = "import sys; from vantu.cli import main; sys.argv[0] = 'vantu'; sys.exit(main())"


def tool_table():
    """(group titles, option names) of the tool's own option table, as far
    as its help shows them."""
    import argparse

    parser = ArgvQuotingParser(add_help=False)
    tm.add_parser_arguments(parser, commandline=True, legacy=True)

    def shown(actions):
        return [action for action in actions if action.help != argparse.SUPPRESS]

    groups = [group.title for group in parser._action_groups if shown(group._group_actions)]
    options = [name for action in shown(parser._actions) for name in action.option_strings]
    return groups, options


@pytest.mark.parametrize("words", [[], ["-help"], ["--help"]])
def test_vantu_clean_help_lists_every_option_in_its_groups(tmp_path, words):
    import subprocess

    proc = subprocess.run(
        [sys.executable, "-c", VANTU_CLEAN, "clean", *words],
        cwd=tmp_path,
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert out.count("usage: vantu") == 1 and "show this help message and exit" in out
    groups, options = tool_table()
    assert len(groups) == 7 and len(options) > 20
    for title in groups:
        assert "\n%s:\n" % title in out, title
    for name in options:
        assert " %s" % name in out, name
    # in the table's order, after the main parser's own help
    positions = [out.index("\n%s:\n" % title) for title in groups]
    assert positions == sorted(positions) and out.index("show this help message and exit") < positions[0]
    assert not list(tmp_path.iterdir())
