"""Load of `bases`: its order with `topology_broker` (whichever is asked for first), its values,
constants, exports and class-wide defaults right after the load. All of it is
load-time state, so each test runs in a fresh interpreter."""

import json

import pytest

LOAD_STATE = """
import json, logging, signal, sys
{imports}
import vantu.tidyrig.bases as b
import vantu.tidyrig.topology_broker as tb
assert b is sys.modules["vantu.tidyrig.bases"] and sys.modules["vantu.tidyrig"].bases is b
assert BaseCleaner is b.BaseCleaner and tb.BringUpBase is b.BringUpBase
assert b.request_bringup_worker_server_shutdown is tb.request_bringup_worker_server_shutdown
print(json.dumps({{
    "modules": sorted(sys.modules),
    "bases": list(vars(b)),
    "broker": list(vars(tb)),
    "sigusr1": getattr(signal.getsignal(signal.SIGUSR1), "__qualname__", repr(signal.getsignal(signal.SIGUSR1))),
    "levels": [logging.getLogger(n).level for n in ("vantu.tidyrig.bases", "vantu.topology.loader",
                                                     "vantu.tidyrig.loader")],
    "cleaner_mro": [c.__qualname__ for c in BaseCleaner.__mro__],
}}))
"""


def test_loading_bases_first_ends_as_the_pairs_own_order(fresh):
    # A cleaner module imported on its own: the same modules, classes and
    # load effects as when the broker is loaded first.
    first = "from vantu.tidyrig.bases import BaseCleaner"
    alone = json.loads(fresh(LOAD_STATE.format(imports=first)).stdout)
    usual = json.loads(fresh(LOAD_STATE.format(imports="import vantu.tidyrig.topology_broker\n" + first)).stdout)
    assert alone == usual
    assert "vantu.tidyrig.topology_broker" in alone["modules"]


def test_a_cleaner_module_imports_and_shows_its_help_on_its_own(fresh, tmp_path):
    (tmp_path / "my_cleaners.py").write_text(
        "from vantu.tidyrig.bases import BaseCleaner\n\n\n"
        "class Wipe(BaseCleaner):\n"
        '    """Wipes the device."""\n\n'
        "    def clean(self, device):\n"
        "        device.wiped = True\n"
    )
    proc = fresh(
        """
        import pydoc, sys
        sys.path.insert(0, sys.argv[1])
        import my_cleaners
        print(pydoc.render_doc(my_cleaners.Wipe, renderer=pydoc.plaintext))
        """,
        args=[str(tmp_path)],
    )
    assert "Wipes the device." in proc.stdout and "BaseCleaner" in proc.stdout


def test_loading_broker_first_loads_bases_with_the_broker_shutdown_request(fresh):
    proc = fresh("""
        import sys
        import vantu.tidyrig.topology_broker as tb
        import vantu.tidyrig.bases as bases
        assert bases.request_bringup_worker_server_shutdown is tb.request_bringup_worker_server_shutdown
        assert tb.BringUpBase is bases.BringUpBase
        assert tb.BringUpWorkerBase is bases.BringUpWorkerBase
        for name in ("signal_guard", "launch_options", "broker_options"):
            assert "vantu.tidyrig." + name in sys.modules, name
        print("ok")
    """)
    assert proc.stdout.strip() == "ok"


def test_logger_levels_are_warning_after_load_whatever_they_were(fresh):
    proc = fresh("""
        import json, logging
        for name in ("vantu.tidyrig.bases", "vantu.topology.loader"):
            logging.getLogger(name).setLevel(logging.DEBUG)
        import vantu.tidyrig.topology_broker
        import vantu.tidyrig.bases as bases
        print(json.dumps({
            "bases": logging.getLogger("vantu.tidyrig.bases").level,
            "topology_loader": logging.getLogger("vantu.topology.loader").level,
            "is_module_logger": bases.logger is logging.getLogger("vantu.tidyrig.bases"),
            "level_to_set": bases.level_to_set,
        }))
    """)
    assert json.loads(proc.stdout) == {"bases": 30, "topology_loader": 30, "is_module_logger": True, "level_to_set": 30}


def test_module_values_and_exports(fresh):
    proc = fresh("""
        import json
        import vantu.tidyrig.topology_broker
        import vantu.tidyrig.bases as b
        star = {}
        exec("from vantu.tidyrig.bases import *", star)
        star.pop("__builtins__")
        print(json.dumps({
            "__all__": b.__all__,
            "star": sorted(star),
            "infra": b.__tidyrig_infra__,
            "metadata": all(isinstance(getattr(b, n), str) for n in ("__author__", "__contact__", "__date__")),
            "AUTOCONFIG_FORKED_LOG_PATTERN": b.AUTOCONFIG_FORKED_LOG_PATTERN,
            "TIME_FORMAT": b.TIME_FORMAT,
            "LOGICAL_DEVICE_KEYS_TO_IGNORE": b.LOGICAL_DEVICE_KEYS_TO_IGNORE,
            "LOGICAL_INTERFACE_KEYS_TO_IGNORE": b.LOGICAL_INTERFACE_KEYS_TO_IGNORE,
            "DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES": b.DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES,
            "SECONDS_PER_MINUTE": b.SECONDS_PER_MINUTE,
        }))
    """)
    assert json.loads(proc.stdout) == {
        "__all__": ["BringUpBase", "BringUpWorkerBase"],
        "star": ["BringUpBase", "BringUpWorkerBase"],
        "infra": True,
        "metadata": True,
        "AUTOCONFIG_FORKED_LOG_PATTERN": "{parent}_DeviceLaunch_:pid-{pid}",
        "TIME_FORMAT": "%Y%b%d_%H:%M:%S.%f",
        "LOGICAL_DEVICE_KEYS_TO_IGNORE": ["logical"],
        "LOGICAL_INTERFACE_KEYS_TO_IGNORE": ["type", "alias", "boundToInterface"],
        "DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES": 45,
        "SECONDS_PER_MINUTE": 60,
    }


# Collaborators in the order the load binds them: (name in bases, module, name there).
BOUND = [
    ("async_", "vantu", "async_"),
    ("yaml_loader", "vantu.utils.yaml", "Loader"),
    ("recursive_update", "vantu.utils.dicts", "recursive_update"),
    ("get_time", "vantu.utils.utils", "get_time"),
    ("import_from_name", "vantu.utils.import_utils", "import_from_name"),
    ("banner", "vantu.log.utils", "banner"),
    ("managed_handlers", "vantu.log", "managed_handlers"),
    ("Device", "vantu.topology", "Device"),
    ("AttrDict", "vantu.datastructures", "AttrDict"),
    ("parse_cli_args", "vantu.tidyrig.utils", "parse_cli_args"),
    ("bringup_globals", "vantu.tidyrig.utils", "bringup_globals"),
    ("ArgvQuotingParser", "vantu.tidyrig.utils", "ArgvQuotingParser"),
    ("allowed_virtual_device_types", "vantu.tidyrig.schema", "allowed_virtual_device_types"),
    ("install_signal_handlers", "vantu.tidyrig.signal_guard", "install_signal_handlers"),
    ("SignalError", "vantu.tidyrig.signal_guard", "SignalError"),
    (
        "request_bringup_worker_server_shutdown",
        "vantu.tidyrig.topology_broker",
        "request_bringup_worker_server_shutdown",
    ),
    ("populate_base_bringup_parser", "vantu.tidyrig.launch_options", "populate_base_bringup_parser"),
    ("TopologyTerminatedDueToSignal", "vantu.tidyrig.exceptions", "TopologyTerminatedDueToSignal"),
    ("BringupExceptionWithTraceback", "vantu.tidyrig.exceptions", "BringupExceptionWithTraceback"),
    ("TidyrigFileLoader", "vantu.tidyrig.loader", "TidyrigFileLoader"),
]

# Names whose relative order in the module namespace follows the load steps.
LOAD_ORDER = (
    ["__all__", "__tidyrig_infra__", "AUTOCONFIG_FORKED_LOG_PATTERN", "os", "MutableMapping"]
    + [b[0] for b in BOUND]
    + [
        "logger",
        "level_to_set",
        "TIME_FORMAT",
        "LOGICAL_DEVICE_KEYS_TO_IGNORE",
        "LOGICAL_INTERFACE_KEYS_TO_IGNORE",
        "DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES",
        "SECONDS_PER_MINUTE",
        "TidyrigFactory",
        "BaseCleaner",
        "BringUpBase",
        "BringUpWorkerBase",
    ]
)


def test_collaborators_are_bound_in_load_order(fresh):
    proc = fresh(
        """
        import importlib, json, sys
        import vantu.tidyrig.topology_broker
        import vantu.tidyrig.bases as b
        bound = json.loads(sys.argv[1])
        wrong = [name for name, mod, attr in bound
                 if getattr(b, name) is not getattr(importlib.import_module(mod), attr)]
        print(json.dumps({"wrong": wrong, "order": list(vars(b))}))
    """,
        args=[json.dumps(BOUND)],
    )
    out = json.loads(proc.stdout)
    assert out["wrong"] == []
    positions = [out["order"].index(name) for name in LOAD_ORDER]
    assert positions == sorted(positions), [n for n, _ in sorted(zip(LOAD_ORDER, positions), key=lambda p: p[1])]


def test_classes_and_class_wide_defaults(fresh):
    proc = fresh("""
        import json
        import vantu.tidyrig.topology_broker
        from vantu.tidyrig.bases import TidyrigFactory, BaseCleaner, BringUpBase, BringUpWorkerBase
        print(json.dumps({
            "factory_bases": [c.__name__ for c in TidyrigFactory.__bases__],
            "cleaner_meta": type(BaseCleaner).__name__,
            "cleaner_bases": [c.__name__ for c in BaseCleaner.__bases__],
            "base_meta": type(BringUpBase).__name__,
            "worker_meta": type(BringUpWorkerBase).__name__,
            "worker_mro": [c.__name__ for c in BringUpWorkerBase.__mro__],
            "modules": sorted({c.__module__ for c in (TidyrigFactory, BaseCleaner, BringUpBase, BringUpWorkerBase)}),
            "base": {n: getattr(BringUpBase, n) for n in (
                "clean_config", "bringup_clean_config", "autogenerated_clean_config",
                "output_clean_config", "logical_devices")},
            "worker_own": {n: BringUpWorkerBase.__dict__[n] for n in (
                "static_testbed_config", "logical_testbed_config",
                "logical_virtual_devices", "logical_physical_devices")},
            "base_list_type": type(BringUpBase.logical_devices).__name__,
            "mapping_types": [type(BringUpWorkerBase.static_testbed_config).__name__,
                              type(BringUpWorkerBase.logical_testbed_config).__name__],
            # inherited, not copied: one object per process
            "shared": BringUpWorkerBase.logical_devices is BringUpBase.logical_devices,
            "distinct": len({id(BringUpWorkerBase.logical_virtual_devices),
                             id(BringUpWorkerBase.logical_physical_devices),
                             id(BringUpBase.logical_devices)}),
        }))
    """)
    assert json.loads(proc.stdout) == {
        "factory_bases": ["type"],
        "cleaner_meta": "TidyrigFactory",
        "cleaner_bases": ["object"],
        "base_meta": "type",
        "worker_meta": "type",
        "worker_mro": ["BringUpWorkerBase", "BringUpBase", "object"],
        "modules": ["vantu.tidyrig.bases"],
        "base": {
            "clean_config": None,
            "bringup_clean_config": None,
            "autogenerated_clean_config": None,
            "output_clean_config": None,
            "logical_devices": [],
        },
        "worker_own": {
            "static_testbed_config": {},
            "logical_testbed_config": {},
            "logical_virtual_devices": [],
            "logical_physical_devices": [],
        },
        "base_list_type": "list",
        "mapping_types": ["dict", "dict"],
        "shared": True,
        "distinct": 3,
    }


LOADING = "partially initialized module 'vantu.tidyrig.exceptions'"


@pytest.mark.parametrize(
    "initializing, where",
    [
        pytest.param("False", "from 'vantu.tidyrig.exceptions'", id="loaded"),
        # any value, as Python's import takes it
        pytest.param("[1]", "from %s (most likely due to a circular import)" % LOADING, id="still loading"),
        pytest.param("[]", "from 'vantu.tidyrig.exceptions'", id="loaded, not a bool"),
    ],
)
def test_missing_collaborator_ends_the_load_of_the_pair(fresh, initializing, where):
    # Package exceptions without a name bases takes: the load of bases ends
    # with that import error, and the broker that loaded it fails in turn.
    proc = fresh(
        """
        import json, sys
        import vantu.tidyrig.exceptions as exceptions
        del exceptions.TopologyTerminatedDueToSignal
        exceptions.__spec__._initializing = %s
        try:
            import vantu.tidyrig.topology_broker
        except ImportError as e:
            print(json.dumps({"text": str(e), "file": exceptions.__file__,
                              "left": sorted(m for m in ("vantu.tidyrig.bases", "vantu.tidyrig.topology_broker")
                                             if m in sys.modules)}))
    """
        % initializing
    )
    out = json.loads(proc.stdout)
    assert out["text"] == "cannot import name 'TopologyTerminatedDueToSignal' %s (%s)" % (where, out["file"])
    assert out["left"] == []


def test_a_collaborator_failing_to_give_a_name_ends_the_load_with_its_error(fresh):
    # A lookup that fails with anything but AttributeError is not a missing
    # name: the load ends with that error, as Python's own import does.
    proc = fresh("""
        import json
        import vantu.tidyrig.exceptions as exceptions
        del exceptions.TopologyTerminatedDueToSignal

        def __getattr__(name):
            if name == "TopologyTerminatedDueToSignal":
                raise RuntimeError("lookup of %s broke" % name)
            raise AttributeError(name)

        exceptions.__getattr__ = __getattr__
        seen = []
        try:
            from vantu.tidyrig.exceptions import TopologyTerminatedDueToSignal
        except Exception as e:
            seen.append([type(e).__name__, str(e)])
        try:
            import vantu.tidyrig.topology_broker
        except Exception as e:
            seen.append([type(e).__name__, str(e)])
        print(json.dumps(seen))
    """)
    python, ours = json.loads(proc.stdout)
    assert python == ours == ["RuntimeError", "lookup of TopologyTerminatedDueToSignal broke"]
