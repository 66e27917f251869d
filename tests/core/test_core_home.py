"""The functions and coroutines with C++ bodies of every module share one
Python type per kind, held by the core's home module, which can be imported
by the name the types give."""

import importlib
import inspect
import json
import pickle
import sys
import types

import pytest

MODULES = [
    "vantu.tidyrig.signal_guard",
    "vantu.tidyrig.launch_options",
    "vantu.tidyrig.broker_options",
    "vantu.tidyrig.bases",
    "vantu.tidyrig.topology_broker",
    "vantu.tidyrig.worker",
    "vantu.tidyrig.loader.markup",
    "vantu.tidyrig.tidyrig_traceback",
    "vantu.tidyrig.tidyrig_main",
]


def compiled_functions(module):
    """The functions with C++ bodies that `module` defines: at module level
    and in the namespaces of its classes (found by what they report of
    themselves, not by their type)."""
    found = []
    for value in vars(module).values():
        holders = [value]
        if isinstance(value, type) and value.__module__ == module.__name__:
            holders += list(vars(value).values())
        for obj in holders:
            if isinstance(obj, (staticmethod, classmethod)):
                obj = obj.__func__
            if isinstance(obj, property):
                obj = obj.fget
            if (
                isinstance(obj, types.FunctionType)
                and type(obj) is not types.FunctionType
                and obj.__module__ == module.__name__
            ):
                found.append(obj)
    return found


@pytest.fixture(scope="module")
def modules():
    import vantu.tidyrig.topology_broker  # noqa: F401  (loads bases in its order)

    return {name: importlib.import_module(name) for name in MODULES}


def test_all_modules_share_one_function_type_held_by_an_importable_home(modules):
    functions = {name: compiled_functions(module) for name, module in modules.items()}
    assert [name for name, found in functions.items() if not found] == []
    kinds = {type(f) for found in functions.values() for f in found}
    assert len(kinds) == 1, kinds
    (kind,) = kinds

    home = importlib.import_module(kind.__module__)
    assert home.__name__ == "vantu.tidyrig._core"
    assert getattr(home, kind.__name__) is kind is home.compiled_function
    assert pickle.loads(pickle.dumps(kind)) is kind
    # What introspection sees is unchanged: a Python function.
    assert all(
        f.__class__ is types.FunctionType and inspect.isfunction(f) for found in functions.values() for f in found
    )


def test_coroutines_of_every_coroutine_method_share_the_home_type(modules):
    hooks = [f for found in map(compiled_functions, modules.values()) for f in found if inspect.iscoroutinefunction(f)]
    assert len(hooks) >= 2
    coroutines = [hook(object()) for hook in hooks]
    try:
        kinds = {type(c) for c in coroutines}
        assert len(kinds) == 1, kinds
        (kind,) = kinds
        home = importlib.import_module(kind.__module__)
        assert getattr(home, kind.__name__) is kind is home.compiled_coroutine
    finally:
        for c in coroutines:
            c.close()


def test_importing_one_module_imports_the_home(fresh):
    fresh(
        """
        import sys
        assert "vantu.tidyrig._core" not in sys.modules
        from vantu.tidyrig import launch_options
        home = sys.modules["vantu.tidyrig._core"]
        populate = launch_options.populate_base_bringup_parser
        assert type(populate) is home.compiled_function, type(populate)
        # help() on the home says something; the wording is the module's own
        assert home.__doc__ and home.__doc__.strip(), repr(home.__doc__)
        """
    )


# A home that cannot be imported (its error reaches the importer unchanged),
# and one built apart from the module (an `_api` table with another tag).
FAKE_HOME_TABLE = """
import ctypes
import vantu.tidyrig._core as home

class Table(ctypes.Structure):
    _fields_ = [("abi", ctypes.c_char_p)]

table = Table(b"core ABI 0")
name = ctypes.c_char_p(b"vantu.tidyrig._core._api")
new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
home._api = new_capsule(ctypes.addressof(table), name, None)
"""


@pytest.mark.parametrize(
    "setup, message",
    [
        (
            "import sys; sys.modules['vantu.tidyrig._core'] = None",
            "ModuleNotFoundError import of vantu.tidyrig._core halted; None in sys.modules",
        ),
        (
            FAKE_HOME_TABLE,
            "ImportError vantu.tidyrig._core was built apart from this module"
            " (it has core ABI 0, this module needs core ABI 2, ",
        ),
    ],
    ids=["home-not-importable", "home-of-another-build"],
)
def test_a_home_that_fails_fails_the_import(fresh, setup, message):
    proc = fresh(
        setup
        + """
import sys
try:
    import vantu.tidyrig.signal_guard
except ImportError as e:
    print(type(e).__name__, e)
    assert "vantu.tidyrig.signal_guard" not in sys.modules
else:
    raise SystemExit("imported")
"""
    )
    assert proc.stdout.startswith(message), proc.stdout


# Each module imported in a new sub-interpreter that shares the GIL and checks
# what extensions declare (3.13), or in an isolated one (3.12).
SUB_INTERPRETER_IMPORTS = """
import json, sys
try:
    import _interpreters as interpreters

    def run(code):
        interp = interpreters.create(interpreters.new_config("isolated", gil="shared"))
        try:
            failed = interpreters.exec(interp, code)
            return None if failed is None else [failed.type.__name__, failed.msg]
        finally:
            interpreters.destroy(interp)

except ImportError:
    import _xxsubinterpreters as interpreters

    def run(code):
        interp = interpreters.create(isolated=True)
        try:
            interpreters.run_string(interp, code)
            return None
        except interpreters.RunFailedError as e:
            # "ImportError: text", or "<class 'ImportError'>: text" (3.12.1)
            name, _, msg = str(e).partition(": ")
            if name.startswith("<class '") and name.endswith("'>"):
                name = name[len("<class '") : -len("'>")].rpartition(".")[2]
            return [name, msg]
        finally:
            interpreters.destroy(interp)

print(json.dumps({name: run("import " + name) for name in sys.argv[1:]}))
"""


@pytest.mark.skipif(
    sys.version_info < (3, 12), reason="modules declare what sub-interpreters may load from 3.12 on; before, any may"
)
def test_sub_interpreters_refuse_to_import_every_module(fresh):
    modules = ["vantu.tidyrig._core"] + MODULES
    proc = fresh(SUB_INTERPRETER_IMPORTS, args=modules)
    refused = json.loads(proc.stdout)
    assert {name: error and error[0] for name, error in refused.items()} == {name: "ImportError" for name in modules}
    # The innermost compiled module named is the one refused: the package
    # above it is plain Python.
    assert all(name.rpartition(".")[2] in error[1] for name, error in refused.items()), refused
