"""Functions and methods with C++ bodies look and act like Python's own
where plug-ins and tools look at them: names, reprs, signatures, binding,
argument errors, attributes and pickling."""

import inspect
import pickle

import pytest


@pytest.fixture(scope="module")
def mods():
    import vantu.tidyrig.topology_broker  # noqa: F401  (loads bases in its order)
    from vantu.tidyrig import bases, signal_guard, tidyrig_traceback

    return bases, signal_guard, tidyrig_traceback


def test_names_module_doc_and_repr(mods):
    bases, signal_guard, _ = mods
    clean = bases.BaseCleaner.clean
    assert (clean.__name__, clean.__qualname__, clean.__module__) == (
        "clean",
        "BaseCleaner.clean",
        "vantu.tidyrig.bases",
    )
    assert clean.__doc__.startswith("Cleans one device.")
    assert repr(clean).startswith("<function BaseCleaner.clean at 0x")
    handler = signal_guard.install_signal_handlers
    assert handler.__qualname__ == "install_signal_handlers"
    assert repr(handler).startswith("<function install_signal_handlers at 0x")


def test_signatures_for_inspection(mods):
    bases, _, tidyrig_traceback = mods
    cleaner = bases.BaseCleaner()
    assert str(inspect.signature(bases.BaseCleaner.clean)) == "(self, device)"
    assert str(inspect.signature(cleaner.clean)) == "(device)"
    assert inspect.getfullargspec(cleaner.clean).args == ["self", "device"]
    sig = inspect.signature(tidyrig_traceback.format_exception)
    assert str(sig) == "(etype, value, tb, limit=None, chain=True, skip_pred=None)"
    assert sig.parameters["chain"].default is True


def test_binds_like_a_python_function(mods):
    bases, signal_guard, _ = mods
    cleaner = bases.BaseCleaner()
    bound = cleaner.clean
    assert inspect.ismethod(bound) and bound.__self__ is cleaner and bound.__func__ is bases.BaseCleaner.clean
    assert bases.BaseCleaner.__dict__["clean"] is bases.BaseCleaner.clean

    class Borrower:  # a function put on another class binds there too
        clean = bases.BaseCleaner.clean
        install = signal_guard.install_signal_handlers

    assert Borrower().clean("device") is None
    with pytest.raises(TypeError) as info:
        Borrower().install()
    assert str(info.value) == "install_signal_handlers() takes 0 positional arguments but 1 was given"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.clean(), "BaseCleaner.clean() missing 1 required positional argument: 'device'"),
        (lambda c: c.clean(1, 2), "BaseCleaner.clean() takes 2 positional arguments but 3 were given"),
        (lambda c: c.clean(device=1, other=2), "BaseCleaner.clean() got an unexpected keyword argument 'other'"),
        (lambda c: c.clean(1, device=2), "BaseCleaner.clean() got multiple values for argument 'device'"),
        # a positional-only parameter takes no keyword: that one goes to **kwargs
        (lambda c: type(c).__init__(self=c), "BaseCleaner.__init__() missing 1 required positional argument: 'self'"),
    ],
)
def test_argument_errors_in_pythons_form(mods, call, message):
    bases = mods[0]
    with pytest.raises(TypeError) as info:
        call(bases.BaseCleaner())
    assert str(info.value) == message


def test_attributes_and_pickling_by_reference(mods):
    bases, signal_guard, tidyrig_traceback = mods
    fn = tidyrig_traceback.format_exception
    fn.marker = "set"
    assert fn.__dict__ == {"marker": "set"}
    del fn.marker
    for obj in (fn, bases.BaseCleaner.clean, signal_guard.install_signal_handlers):
        assert pickle.loads(pickle.dumps(obj)) is obj


# A compiled function that only this code holds (taken out of its module),
# in a cycle that `sys.argv[1]` closes; then collected.
CYCLE = """
import gc, sys, weakref
from vantu.tidyrig import tidyrig_traceback

fn = tidyrig_traceback.format_exception
del tidyrig_traceback.format_exception
exec(sys.argv[1])
alive = weakref.ref(fn)
del fn
gc.collect()
print("freed" if alive() is None else "alive")
"""


@pytest.mark.parametrize(
    "close_cycle",
    [
        "fn.itself = fn",
        "fn.__defaults__ = (fn,)",
        "fn.__kwdefaults__ = {'chain': fn}",
        "fn.__annotations__ = {'return': [fn]}",
    ],
    ids=["dict", "defaults", "kwdefaults", "annotations"],
)
def test_a_cycle_through_a_function_is_collected(fresh, close_cycle):
    assert fresh(CYCLE, args=[close_cycle]).stdout.strip() == "freed"
