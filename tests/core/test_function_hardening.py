"""C++-bodied functions under hostile use: threads alive at interpreter exit,
deep recursion, keyword names that are odd Python strings, weak references and
the introspection that mocking tools do. In each case they must act as a
Python function with the same signature would."""

import inspect
import unittest.mock
import weakref
from concurrent.futures import ThreadPoolExecutor

import pytest


@pytest.fixture(scope="module")
def mods():
    import vantu.tidyrig.topology_broker  # noqa: F401  (loads bases in its order)
    from vantu.tidyrig import bases, signal_guard, tidyrig_traceback, worker

    return bases, signal_guard, tidyrig_traceback, worker


# --- threads alive at interpreter exit ---------------------------------------

DAEMONS_AT_EXIT = """
import sys, threading, time
import vantu.tidyrig.topology_broker
from vantu.tidyrig import signal_guard, tidyrig_traceback

def error():
    try:
        raise ValueError("x")
    except ValueError as e:
        return e

e = error()

def loop():
    while True:
        tidyrig_traceback.format_exception(None, e, e.__traceback__)
        signal_guard.SignalError(11, None)

for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.05)
sys.exit(int(sys.argv[1]))
"""


def test_daemon_threads_inside_our_functions_do_not_break_the_exit(fresh):
    # Each run ends while four threads are inside C++ bodies; the exit status
    # must be the one asked for, every time.
    statuses = [0, 3] * 6
    with ThreadPoolExecutor(4) as pool:
        procs = list(pool.map(lambda s: fresh(DAEMONS_AT_EXIT, args=[str(s)], check=False), statuses))
    assert [p.returncode for p in procs] == statuses, [p.stderr[-500:] for p in procs]


# --- recursion -----------------------------------------------------------------

RECURSION = """
import sys, threading
import vantu.tidyrig.topology_broker
from vantu.tidyrig import tidyrig_traceback

def error():
    try:
        raise ValueError("x")
    except ValueError as e:
        return e

e = error()

def pred(frame):
    tidyrig_traceback.format_exception(None, e, e.__traceback__, skip_pred=pred)
    return True

def run(out):
    try:
        tidyrig_traceback.format_exception(None, e, e.__traceback__, skip_pred=pred)
    except RecursionError as r:
        out.append(str(r))

# What this Python says when recursion through a Python twin of
# format_exception runs out in a Python call, or in a call of a built-in method
# on the way, or in a built-in function that calls back into Python as ours calls
# the predicate (the depth runs out wherever it does, also in the traceback
# module's own calls; 3.12 counts such calls apart and words their end
# apart): at a limit the C stack takes.
def twin(etype, value, tb, limit=None, chain=True, skip_pred=None):
    skip_pred(None)

def twin_pred(frame):
    twin(None, e, e.__traceback__, skip_pred=twin_pred)
    return True

def twin_through_builtin(frame):
    twin_through_builtin([frame].copy())

def twin_through_callback(frame):
    sorted([frame], key=twin_through_callback)

python_says = set()
for recurse in (twin_pred, twin_through_builtin, twin_through_callback):
    try:
        recurse(None)
    except RecursionError as r:
        python_says.add(str(r))
print("|".join(sorted(python_says)))

sys.setrecursionlimit(int(sys.argv[1]))
out = []
if sys.argv[2] == "thread":
    threading.stack_size(1024 * 1024)
    t = threading.Thread(target=run, args=(out,))
    t.start()
    t.join()
else:
    run(out)
print(out[0])
"""


@pytest.mark.parametrize("limit, where", [(1000, "main"), (10_000, "main"), (1_000_000, "main"), (1_000_000, "thread")])
def test_recursion_through_our_functions_ends_in_recursion_error(fresh, limit, where):
    python_says, ours = fresh(RECURSION, args=[str(limit), where]).stdout.splitlines()
    assert ours in python_says.split("|")


# --- keyword names -------------------------------------------------------------


def twin_error(params, qualname, *args, **kwargs):
    """The TypeError text of a Python function with this parameter list."""
    ns = {}
    exec(f"def f({params}): pass", ns)
    ns["f"].__qualname__ = qualname
    # Python before 3.10 names the code object, not the qualified name
    ns["f"].__code__ = ns["f"].__code__.replace(co_name=qualname)
    with pytest.raises(TypeError) as info:
        ns["f"](*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize(
    "key",
    ["frame\0x", "\ud800", "fr\ud800ame", "signum\0"],
)
def test_odd_keyword_names_are_refused_as_a_python_function_refuses_them(mods, key):
    _, signal_guard, tidyrig_traceback, _ = mods
    with pytest.raises(TypeError) as info:
        signal_guard.SignalError(11, None, **{key: None})
    assert str(info.value) == twin_error("self, signum, frame", "SignalError.__init__", 0, 11, None, **{key: None})
    with pytest.raises(TypeError) as info:
        tidyrig_traceback.format_exception(None, None, None, **{key: 1})
    assert str(info.value) == twin_error(
        "etype, value, tb, limit=None, chain=True, skip_pred=None", "format_exception", None, None, None, **{key: 1}
    )


def test_keyword_cut_at_nul_binds_to_no_parameter(mods):
    bases, signal_guard, _, worker = mods
    with pytest.raises(TypeError) as info:
        signal_guard.SignalError(11, **{"frame\0x": None})
    assert str(info.value) == twin_error("self, signum, frame", "SignalError.__init__", 0, 11, **{"frame\0x": None})
    # Odd names that match no parameter land in **kwargs, as in Python.
    cleaner = bases.BaseCleaner(**{"self\0x": 1, "\ud800": 2})
    assert (getattr(cleaner, "self\0x"), getattr(cleaner, "\ud800")) == (1, 2)


def test_odd_keyword_reaches_the_base_through_kwargs(mods, monkeypatch):
    worker = mods[3]
    seen = {}
    base_start = worker.Steps.start

    def start(self, *args, **kwargs):
        seen.update(kwargs)
        return base_start(self, *args)

    monkeypatch.setattr(worker.Steps, "start", start)
    step = worker.TidyrigSteps(parent="owner").start("s", **{"file_\0x": 1, "\udcff": 2}, file_="f.py", line=3)
    assert seen == {"file_\0x": 1, "\udcff": 2}
    assert (step.source.name, step.source.location) == ("f.py", 3)


def test_factory_refusal_names_a_class_with_a_surrogate_in_its_name(mods):
    bases = mods[0]
    other = type("Other", (), {})
    other.__qualname__ = "Oth\ud800er"
    with pytest.raises(TypeError) as info:
        bases.BaseCleaner(**{"class": other})
    assert str(info.value) == f"'{other}' is not a subclass of class '{bases.BaseCleaner}'"


# --- weak references and introspection -----------------------------------------


def test_weak_references(mods):
    bases, signal_guard, _, _ = mods
    for fn in (bases.BaseCleaner.clean, signal_guard.install_signal_handlers):
        assert weakref.ref(fn)() is fn
    cleaner = bases.BaseCleaner()
    method = weakref.WeakMethod(cleaner.clean)
    assert method() == cleaner.clean
    del cleaner
    assert method() is None


def test_autospec_checks_calls_as_for_a_python_class(mods):
    bases = mods[0]
    mock = unittest.mock.create_autospec(bases.BaseCleaner, instance=True)
    mock.clean("device")
    mock.clean.assert_called_once_with("device")
    with pytest.raises(TypeError, match="too many positional arguments"):
        mock.clean(1, 2)
    with pytest.raises(TypeError, match="missing a required argument: 'device'"):
        mock.clean()
    standalone = unittest.mock.create_autospec(mods[2].format_exception)
    with pytest.raises(TypeError, match="missing a required argument: 'tb'"):
        standalone(None, None)


def test_function_attributes_match_a_python_function(mods):
    fn = mods[2].format_exception

    def format_exception(etype, value, tb, limit=None, chain=True, skip_pred=None):
        pass

    assert inspect.isfunction(fn)
    assert fn.__defaults__ == format_exception.__defaults__
    assert fn.__kwdefaults__ is None
    assert fn.__closure__ is None and fn.__annotations__ == {}
    assert fn.__globals__ is vars(__import__("vantu.tidyrig.tidyrig_traceback", fromlist=["x"]))
    ours, theirs = fn.__code__, format_exception.__code__
    for attr in ("co_argcount", "co_kwonlyargcount", "co_varnames", "co_name"):
        assert getattr(ours, attr) == getattr(theirs, attr), attr
    assert ours.co_flags == theirs.co_flags & ~inspect.CO_NESTED
    steps_start = mods[3].TidyrigSteps.start
    assert steps_start.__kwdefaults__ == {"file_": None, "line": None}
    assert steps_start.__code__.co_flags & inspect.CO_VARARGS and steps_start.__code__.co_flags & inspect.CO_VARKEYWORDS
    assert not inspect.iscoroutinefunction(steps_start)
