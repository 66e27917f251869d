"""The module checks both option sets (launch_options, broker_options) pass,
written once: each set's test file subclasses them as its `TestModule` with
the facts of its module."""

import importlib
import inspect

import pytest

from vantu.tidyrig.utils import ArgvQuotingParser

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
