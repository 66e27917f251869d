"""Load of `topology_broker`: what it loads with it, its settings and
constants right after the load, and its logger levels. Load-time state, so
each test runs in a fresh interpreter."""

import json


def test_loading_broker_loads_its_collaborators(fresh):
    proc = fresh("""
        import json, sys
        before = {m for m in sys.modules if m.startswith("vantu.tidyrig.")}
        import vantu.tidyrig.topology_broker as tb
        import vantu.tidyrig.bases as bases
        loaded = sorted(m for m in ("bases", "signal_guard", "broker_options", "launch_options")
                        if "vantu.tidyrig." + m in sys.modules)
        print(json.dumps({
            "before": sorted(before),
            "loaded": loaded,
            "same_request": bases.request_bringup_worker_server_shutdown is tb.request_bringup_worker_server_shutdown,
            "same_classes": [tb.BringUpBase is bases.BringUpBase, tb.BringUpWorkerBase is bases.BringUpWorkerBase],
        }))
    """)
    out = json.loads(proc.stdout)
    assert out["before"] == []
    assert out["loaded"] == ["bases", "broker_options", "launch_options", "signal_guard"]
    assert out["same_request"] is True
    assert out["same_classes"] == [True, True]


def test_settings_right_after_load(fresh):
    proc = fresh("""
        import json
        import vantu.tidyrig.topology_broker as tb
        print(json.dumps({n: getattr(tb, n) for n in (
            "__all__", "__tidyrig_infra__", "TASK_LOG_NAME_PAT", "PRE_TEARDOWN_SETTLING_TIME_SEC",
            "REQUEST_KERNEL_TO_ALLOCATE_PORT", "LOCALHOST", "BRINGUP_OBJ_INSTANTIATE_FAILED_PORT",
            "ALLOW_DOTTED_NAMES", "MAX_XMLRPC_CONNECT_RETRY", "XMLRPC_CONNECT_RETRY_INTERVAL_SEC",
            "MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS", "XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC",
            "level_to_set", "debug", "bringup_server_instance")}))
    """)
    assert json.loads(proc.stdout) == {
        "__all__": ["BringUp", "request_bringup_worker_server_shutdown"],
        "__tidyrig_infra__": True,
        "TASK_LOG_NAME_PAT": "BringUp_{}.log",
        "PRE_TEARDOWN_SETTLING_TIME_SEC": 5,
        "REQUEST_KERNEL_TO_ALLOCATE_PORT": 0,
        "LOCALHOST": "127.0.0.1",
        "BRINGUP_OBJ_INSTANTIATE_FAILED_PORT": 1,
        "ALLOW_DOTTED_NAMES": False,
        "MAX_XMLRPC_CONNECT_RETRY": 50,
        "XMLRPC_CONNECT_RETRY_INTERVAL_SEC": 0.5,
        "MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS": 30,
        "XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC": 1,
        "level_to_set": 30,
        "debug": False,
        "bringup_server_instance": [],
    }


def test_collaborators_and_process_context(fresh):
    proc = fresh("""
        import multiprocessing
        import vantu.tidyrig.topology_broker as tb
        from vantu.tidyrig import bases, signal_guard, broker_options, utils, schema, exceptions, loader
        from vantu.log.utils import banner
        from xmlrpc.server import resolve_dotted_attribute
        assert tb.fork_context.get_start_method() == "fork"
        # its own context, whatever Python's default start method
        assert multiprocessing.get_start_method(allow_none=True) is None
        assert tb.clean_loader is loader.TidyrigFileLoader
        assert tb.banner is banner and tb.resolve_dotted_attribute is resolve_dotted_attribute
        assert tb.SignalError is signal_guard.SignalError
        assert tb.populate_topology_broker_parser is broker_options.populate_topology_broker_parser
        assert tb.translate is schema.translate
        for name in ("parse_cli_args", "tear_down_all_topologies", "ArgvQuotingParser"):
            assert getattr(tb, name) is getattr(utils, name), name
        for name in ("BringupExceptionWithTraceback", "BringupWorkerException", "ServerNotStarted",
                     "NoConnectionError", "FailedToCreateBringupWorker", "NoOrchestratorSpecified"):
            assert getattr(tb, name) is getattr(exceptions, name), name
        print("ok")
    """)
    assert proc.stdout.strip() == "ok"


def test_logger_levels_are_warning_after_load_whatever_they_were(fresh):
    proc = fresh("""
        import json, logging
        for name in ("vantu.tidyrig.topology_broker", "vantu.tidyrig.loader"):
            logging.getLogger(name).setLevel(logging.DEBUG)
        import vantu.tidyrig.topology_broker as tb
        print(json.dumps([tb.logger is logging.getLogger("vantu.tidyrig.topology_broker"),
                          logging.getLogger("vantu.tidyrig.topology_broker").level,
                          logging.getLogger("vantu.tidyrig.loader").level]))
    """)
    assert json.loads(proc.stdout) == [True, 30, 30]


def test_loading_writes_no_log_record(fresh):
    proc = fresh("""
        import logging
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record.name)
        root = logging.getLogger()
        root.addHandler(Keep())
        root.setLevel(logging.DEBUG)
        for name in ("vantu.tidyrig.topology_broker", "vantu.tidyrig.bases"):
            logging.getLogger(name).setLevel(logging.DEBUG)
        import vantu.tidyrig.topology_broker
        print([n for n in records if n in ("vantu.tidyrig.topology_broker", "vantu.tidyrig.bases")])
    """)
    assert proc.stdout.strip() == "[]"


# Names whose relative order in the module namespace follows the load steps:
# the shutdown request and the fork context come before anything is taken
# from bases, the settings after.
LOAD_ORDER = [
    "__tidyrig_infra__",
    "bringup_server_instance",
    "logger",
    "BringupExceptionWithTraceback",
    "BringupWorkerException",
    "TASK_LOG_NAME_PAT",
    "PRE_TEARDOWN_SETTLING_TIME_SEC",
    "request_bringup_worker_server_shutdown",
    "fork_context",
    "resolve_dotted_attribute",
    "banner",
    "clean_loader",
    "BringUpBase",
    "BringUpWorkerBase",
    "parse_cli_args",
    "tear_down_all_topologies",
    "translate",
    "SignalError",
    "ArgvQuotingParser",
    "ServerNotStarted",
    "NoConnectionError",
    "FailedToCreateBringupWorker",
    "NoOrchestratorSpecified",
    "populate_topology_broker_parser",
    "__all__",
    "level_to_set",
    "REQUEST_KERNEL_TO_ALLOCATE_PORT",
    "LOCALHOST",
    "BRINGUP_OBJ_INSTANTIATE_FAILED_PORT",
    "ALLOW_DOTTED_NAMES",
    "MAX_XMLRPC_CONNECT_RETRY",
    "XMLRPC_CONNECT_RETRY_INTERVAL_SEC",
    "MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS",
    "XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC",
    "debug",
]


def test_names_are_bound_in_load_order(fresh):
    proc = fresh("""
        import json
        import vantu.tidyrig.topology_broker as tb
        print(json.dumps(list(vars(tb))))
    """)
    order = json.loads(proc.stdout)
    positions = [order.index(name) for name in LOAD_ORDER]
    assert positions == sorted(positions), [n for n, _ in sorted(zip(LOAD_ORDER, positions), key=lambda p: p[1])]


def test_what_bases_finds_in_the_half_loaded_broker(fresh):
    # While bases loads from inside the broker, the broker already holds its
    # shutdown request and process context, and none of its later names.
    proc = fresh("""
        import builtins, json, sys
        seen = {}
        # Every import made while bases loads passes here: look at the
        # broker at the first one, before bases has its classes.
        original_import = builtins.__import__
        def spy(name, *args, **kwargs):
            mod = original_import(name, *args, **kwargs)
            tb = sys.modules.get("vantu.tidyrig.topology_broker")
            if tb is not None and "vantu.tidyrig.bases" in sys.modules and not seen:
                if not hasattr(sys.modules["vantu.tidyrig.bases"], "BringUpBase"):
                    seen.update({n: hasattr(tb, n) for n in (
                        "request_bringup_worker_server_shutdown", "fork_context", "clean_loader",
                        "BringUpBase", "__all__", "debug")})
            return mod
        builtins.__import__ = spy
        try:
            import vantu.tidyrig.topology_broker
        finally:
            builtins.__import__ = original_import
        print(json.dumps(seen))
    """)
    assert json.loads(proc.stdout) == {
        "request_bringup_worker_server_shutdown": True,
        "fork_context": True,
        "clean_loader": True,
        "BringUpBase": False,
        "__all__": False,
        "debug": False,
    }


def test_loading_broker_installs_the_sigusr1_console(fresh):
    proc = fresh("""
        import signal
        signal.signal(signal.SIGUSR1, signal.SIG_IGN)
        import vantu.tidyrig.topology_broker
        import vantu.tidyrig.signal_guard as sg
        print(signal.getsignal(signal.SIGUSR1) is sg._break_into_debug)
    """)
    assert proc.stdout.strip() == "True"


def test_missing_collaborator_fails_the_load(fresh):
    # A package schema without `translate`: the broker's load ends with the
    # import error naming it, after bases has loaded.
    proc = fresh("""
        import json, sys
        import vantu.tidyrig.schema as schema
        del schema.translate
        try:
            import vantu.tidyrig.topology_broker
        except ImportError as e:
            print(json.dumps({"text": str(e), "loaded": "vantu.tidyrig.topology_broker" in sys.modules,
                              "bases": "vantu.tidyrig.bases" in sys.modules, "file": schema.__file__}))
    """)
    out = json.loads(proc.stdout)
    assert out["text"] == "cannot import name 'translate' from 'vantu.tidyrig.schema' (%s)" % out["file"]
    assert out["loaded"] is False
    assert out["bases"] is True
