"""Testbed binding and merge of the orchestrator bases. The tests build
orchestrator objects without the full constructor (the members these
operations read are set by hand) and read the bases module's log lines."""

import logging

import pytest

LOGGER = "vantu.tidyrig.bases"


@pytest.fixture(scope="session")
def bases():
    return load_bases()


def load_bases():
    import vantu.tidyrig.topology_broker  # noqa: F401  (loads bases in its order)
    from vantu.tidyrig import bases

    return bases


@pytest.fixture
def make():
    """`make(...)`: see make_orchestrator."""
    return make_orchestrator


def orchestrator_class(**overrides):
    """A plug-in class with a trivial constructor (and the given methods)."""
    bases = load_bases()
    return type("TestOrchestrator", (bases.BringUpWorkerBase,), dict(__init__=lambda self: None, **overrides))


def make_orchestrator(
    testbed=None,
    logical=None,
    static=None,
    xref=None,
    intf_xref=None,
    logical_devices=None,
    actual_devices=None,
    cls=None,
    **members,
):
    """An orchestrator as the launch leaves it before the post-launch
    processing. The class-wide testbeds are shadowed on the object, so tests
    do not leak into each other."""
    bases = load_bases()
    obj = (cls or orchestrator_class())()
    obj.testbed_config = {} if testbed is None else testbed
    obj.logical_testbed_config = {} if logical is None else logical
    obj.static_testbed_config = {} if static is None else static
    obj.dev_name_xref = {} if xref is None else xref
    obj.dev_intf_xref = {} if intf_xref is None else intf_xref
    obj.enhanced_logical_testbed_config = {}
    obj.logical_devices = [] if logical_devices is None else logical_devices
    obj.actual_devices = [] if actual_devices is None else actual_devices
    obj._logical_device_keys_to_ignore = bases.LOGICAL_DEVICE_KEYS_TO_IGNORE
    obj._logical_interface_keys_to_ignore = bases.LOGICAL_INTERFACE_KEYS_TO_IGNORE
    for name, value in members.items():
        setattr(obj, name, value)
    return obj


@pytest.fixture
def lines(caplog, bases):
    """`lines()`: the (level, text) pairs the bases module logged so far, its
    logger opened down to debug for the test."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def collected():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]

    return collected


@pytest.fixture
def plugin():
    """`plugin(**methods)`: a plug-in class with a trivial constructor."""
    return orchestrator_class
