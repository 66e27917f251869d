import logging
import os
import signal
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

LOGGER = "vantu.tidyrig.topology_broker"


@pytest.fixture
def tb(monkeypatch):
    """The broker module, with the process-wide state a proxy writes put back
    afterwards, the settling pause off and a plain command line."""
    import asyncio

    import vantu.tidyrig.topology_broker as tb
    from vantu.tidyrig.bases import BringUpBase
    from vantu.tidyrig.utils import bringup_globals

    monkeypatch.setattr(sys, "argv", ["tool"])
    # the worker starts from the state it was forked with: a fresh event
    # loop, Control-C as Python handles it, no orchestrator of other tests
    asyncio.set_event_loop_policy(None)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    sigterm = signal.getsignal(signal.SIGTERM)
    monkeypatch.setitem(bringup_globals, "bringup_instances", [])
    monkeypatch.setattr(tb, "PRE_TEARDOWN_SETTLING_TIME_SEC", 0)
    for name in ("clean_config", "bringup_clean_config"):
        monkeypatch.setattr(BringUpBase, name, getattr(BringUpBase, name))
    level = logging.getLogger(LOGGER).level
    yield tb
    logging.getLogger(LOGGER).setLevel(level)
    signal.signal(signal.SIGINT, previous)
    # a proxy left entered keeps SIGTERM taken, and the tests after it would
    # find the handler in place of the default they start from
    left = signal.signal(signal.SIGTERM, sigterm)
    assert left is sigterm, "the test left SIGTERM handled by %r" % (left,)


@pytest.fixture
def lines(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def get(level=None):
        return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelname == level)]

    return get


@pytest.fixture
def proxies(tb):
    """Makes proxies; every one that was entered is left (or its worker ended)
    when the test ends."""
    made = []

    def make(section=None, **kwargs):
        kwargs.setdefault("orchestrator", "bringup_plugins.ScriptedOrchestrator")
        proxy = tb.BringUp(clean_config={"bringup": {"scripted": dict(section or {})}}, **kwargs)
        made.append(proxy)
        return proxy

    yield make
    for proxy in made:
        process = proxy._svr_process
        if process is not None and process.exitcode is None:
            process.kill()
            process.join(10)
