"""Collection of the orchestrator parsers' usage and help texts."""

import argparse

import pytest
from forking import in_child
from orchestrator_plugins import Orchestrator


class Fixed(argparse.ArgumentParser):
    def __init__(self, usage_text, help_text):
        argparse.ArgumentParser.__init__(self, prog="prog", add_help=False)
        self.usage_text, self.help_text = usage_text, help_text

    def format_usage(self):
        return self.usage_text if self.usage is None else "usage: prog\n"

    def format_help(self):
        return self.help_text


@pytest.mark.parametrize(
    "usage, help_text, usages, helps",
    [
        ("usage: prog [-a A] [-b]\n", "options", ["\n", " " * 12, "[-a A] [-b]"], ["options"]),
        ("usage: prog\n", "options", [], ["options"]),
        ("usage: prog [-a A]\n", "", ["\n", " " * 12, "[-a A]"], []),
        ("usage: prøg [-a]\n  [-b B]  \n\n", "h", ["\n", " " * 12, "[-a]\n  [-b B]"], ["h"]),
    ],
)
def test_update_help_of_one_parser(usage, help_text, usages, helps):
    def scenario():
        orchestrator = Orchestrator()
        parser = Fixed(usage, help_text)
        orchestrator._update_help(parser)
        return [orchestrator.cli_usage_details, orchestrator.cli_help_details, parser.usage == argparse.SUPPRESS]

    assert in_child(scenario) == [usages, helps, True]


def test_base_parser_then_plugin_parser_and_a_second_round():
    def scenario():
        class Plugin(Orchestrator):
            def __init__(self, **kwargs):
                super().__init__(**kwargs)
                self.own_parser = argparse.ArgumentParser(prog="plug", add_help=False)
                self.own_parser.add_argument("-flavour", help="the flavour")

            def update_help(self):
                super().update_help()
                self._update_help(self.own_parser)

        plugin = Plugin()
        plugin.update_help()
        first = [list(plugin.cli_usage_details), list(plugin.cli_help_details)]
        plugin.update_help()
        parsed = plugin.own_parser.parse_args(["-flavour", "x"]).flavour
        none_parser = Orchestrator()
        none_parser.base_cli_parser = None
        none_parser.update_help()
        return [first, plugin.cli_usage_details, plugin.cli_help_details, parsed, none_parser.cli_usage_details]

    first, usages, helps, parsed, untouched = in_child(scenario)
    assert first[0][0] == "\n" and first[0][1] == " " * len("usage: tidyrig ")
    assert first[0][2].startswith("[-bringup_log_level")
    assert first[0][3:] == ["\n", " " * len("usage: plug "), "[-flavour FLAVOUR]"]
    assert "usage" not in first[1][0] and "-logical_testbed_file" in first[1][0]
    assert "the flavour" in first[1][1]
    # usages are suppressed now: only the help texts are collected again
    assert usages == first[0] and helps == first[1] * 2
    assert parsed == "x" and untouched == []
