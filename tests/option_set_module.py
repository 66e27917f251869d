"""What the test files of both option sets (launch_options, broker_options)
share, written once: the module checks, which each file subclasses as its
`TestModule` with the facts of its module, and the helpers that read a
filled parser or record the calls a set makes."""

import importlib
import inspect
import sys

import pytest

from vantu.tidyrig.utils import ArgvQuotingParser, parse_cli_args

# The package's modules an option set loads none of (but itself).
MODULES = {"bases", "topology_broker", "launch_options", "broker_options", "signal_guard", "tidyrig_main", "worker"}


class OptionSetModuleChecks:
    # the module's dotted name and its one public function
    module = ""
    function = ""
    # the names its load steps import, in order, each with where it comes
    # from ("module" or "module:attribute")
    imports = {}
    # how many rows the function registers
    rows = 0

    def populate(self):
        return getattr(importlib.import_module(self.module), self.function)

    def test_load_steps_in_order(self, fresh):
        fresh(f"""
            import importlib
            m = importlib.import_module({self.module!r})
            names = [n for n in vars(m) if not n.startswith("__") or n in ("__tidyrig_infra__", "__all__")]
            expected = [*{list(self.imports)!r}, "__tidyrig_infra__", "__all__", {self.function!r}]
            assert names == expected, names
            for name, origin in {self.imports!r}.items():
                module, _, attribute = origin.partition(":")
                value = importlib.import_module(module)
                if attribute:
                    value = getattr(value, attribute)
                assert getattr(m, name) is value, name
            assert m.__tidyrig_infra__ is True
            assert m.__all__ == [{self.function!r}]
        """)

    def test_loads_none_of_the_other_modules(self, fresh):
        others = MODULES - {self.module.rsplit(".", 1)[-1]}
        fresh(f"""
            import sys
            import {self.module}
            others = {sorted(others)!r}
            loaded = {{n.rsplit(".", 1)[-1] for n in sys.modules if n.startswith("vantu.tidyrig.")}}
            assert not loaded & set(others), loaded & set(others)
        """)

    def test_function_shape(self):
        f = self.populate()
        assert str(inspect.signature(f)) == "(parser)"
        assert f.__module__ == self.module
        parser = ArgvQuotingParser(add_help=False)
        assert f(parser=parser) is None
        assert len(parser._actions) == self.rows

    @pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"p": 1})])
    def test_takes_exactly_parser(self, args, kwargs):
        with pytest.raises(TypeError):
            self.populate()(*args, **kwargs)


def filled_parser(populate):
    """A parser with the set's rows, as `populate` adds them."""
    parser = ArgvQuotingParser(add_help=False)
    assert populate(parser) is None
    return parser


def parse_fixture(populate):
    """The `parse` fixture of a set's test file: parse(*args) gives the
    mapping the set yields for that command line."""

    @pytest.fixture
    def parse(monkeypatch):
        def run(*args):
            monkeypatch.setattr(sys, "argv", ["vantu", *args])
            return dict(parse_cli_args(filled_parser(populate)))

        return run

    return parse


def action_of(parser, option):
    [action] = [a for a in parser._actions if option in a.option_strings]
    return action


def group_of(parser, action):
    [group] = [g for g in parser._action_groups if action in g._group_actions]
    return group


class Recorder:
    """Any object with the parser interface will do: records each call in
    order, with the settings passed (and only those)."""

    def __init__(self, log=None, where="parser"):
        self.log = [] if log is None else log
        self.where = where

    def add_argument(self, *args, **kwargs):
        if "choices" in kwargs:  # any fixed sequence in that order will do
            kwargs["choices"] = list(kwargs["choices"])
        self.log.append((self.where, args, kwargs))

    def add_argument_group(self, title):
        self.log.append((self.where, "group", title))
        return Recorder(self.log, title)
