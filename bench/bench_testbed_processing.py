"""Post-launch testbed processing (alias binding, interface cross-reference,
content transfer, testbed name step, merge, static overlay) on a generated
testbed, against copy.deepcopy of the same actual testbed and against a
straightforward pure-Python version of the same rules, measured in one run.

Times are CPU times of this process (best of --repeat runs, inputs made
afresh outside the timed part), so that other work on the machine weighs
less; the ratios are the figures that hold.

Run against an optimised build, e.g. the package installed by scripts/test:
    PYTHONPATH=bench .venv/bin/python bench/bench_testbed_processing.py
(PYTHONPATH=platform:bench runs the development build, which is not optimised.)
"""

import argparse
import copy
import gc
import time
import tracemalloc

from pure_python_testbed import PurePythonTestbed

import vantu.tidyrig.topology_broker  # noqa: F401  (loads bases in its order)
from vantu.tidyrig.bases import LOGICAL_DEVICE_KEYS_TO_IGNORE, LOGICAL_INTERFACE_KEYS_TO_IGNORE, BringUpWorkerBase

INTERFACES = 48
STATIC_DEVICES = 10


class BenchOrchestrator(BringUpWorkerBase):
    """An orchestrator as its launch leaves it, without the constructor's
    process set-up."""

    def __init__(self, inputs):
        testbed, logical, static, xref, logical_devices = inputs
        self.testbed_config = testbed
        self.logical_testbed_config = logical
        self.static_testbed_config = static
        self.dev_name_xref = xref
        self.dev_intf_xref = {}
        self.enhanced_logical_testbed_config = {}
        self.actual_devices = []
        self.logical_devices = logical_devices
        self._logical_device_keys_to_ignore = LOGICAL_DEVICE_KEYS_TO_IGNORE
        self._logical_interface_keys_to_ignore = LOGICAL_INTERFACE_KEYS_TO_IGNORE


def generate(devices):
    """(actual testbed, logical testbed, static testbed, dev_name_xref,
    logical device names) for `devices` launched devices."""
    logical = {
        "testbed": {"name": "lab", "credentials": {"default": {"username": "admin", "password": "lab-secret"}}},
        "devices": {},
        "topology": {},
    }
    actual = {"testbed": {"name": "topo_2024Mar05_09_08_07"}, "devices": {}, "topology": {}}
    xref = {}
    for i in range(devices):
        log_name, act_name = "R%d" % i, "vm-%05d" % i
        xref[act_name] = log_name
        logical["devices"][log_name] = {
            "logical": True,
            "type": "vm",
            "os": "iosxe",
            "custom": {"role": "core" if i % 2 else "edge", "rack": i // 40},
        }
        logical["topology"][log_name] = {
            "interfaces": {
                "Ethernet%d" % j: {
                    "link": "link-%d-%d" % (i, j),
                    "type": "ethernet",
                    "description": "to peer %d" % j,
                    "ipv4": "10.%d.%d.1/30" % (i % 250, j),
                }
                for j in range(INTERFACES)
            }
        }
        actual["devices"][act_name] = {
            "os": "iosxe",
            "type": "vm",
            "connections": {"cli": {"protocol": "telnet", "ip": "192.0.2.%d" % (i % 250), "port": 17000 + i}},
        }
        actual["topology"][act_name] = {
            "interfaces": {
                "GigabitEthernet0/%d" % j: {"link": "link-%d-%d" % (i, j), "type": "ethernet", "mtu": 1500}
                for j in range(INTERFACES)
            }
        }
    static = {
        "testbed": {"servers": {"tftp": {"address": "192.0.2.250"}}},
        "devices": {"static-%d" % k: {"os": "nxos", "type": "switch"} for k in range(STATIC_DEVICES)},
    }
    logical_devices = sorted(name for name, entry in logical["devices"].items() if entry.get("logical"))
    return actual, logical, static, xref, logical_devices


def fresh_copies(inputs):
    return copy.deepcopy(inputs)


def run_ours(inputs):
    orchestrator = BenchOrchestrator(inputs)
    orchestrator._process_tb_config()
    return orchestrator


def run_pure(inputs):
    testbed, logical, static, xref, logical_devices = inputs
    reference = PurePythonTestbed(testbed, logical, static, xref, logical_devices)
    reference._process_tb_config()
    return reference


def measure(template, fn, repeat):
    best = None
    for _ in range(repeat):
        inputs = fresh_copies(template)
        gc.collect()
        start = time.process_time()
        fn(inputs)
        took = time.process_time() - start
        best = took if best is None else min(best, took)
    return best


def peak_memory(template, fn):
    inputs = fresh_copies(template)
    gc.collect()
    tracemalloc.start()
    fn(inputs)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return peak


def same_result(template):
    ours, pure = run_ours(fresh_copies(template)), run_pure(fresh_copies(template))
    return (
        ours.testbed_config == pure.testbed_config
        and ours.dev_intf_xref == pure.dev_intf_xref
        and ours.enhanced_logical_testbed_config == pure.enhanced_logical_testbed_config
        and ours.logical_testbed_config == pure.logical_testbed_config
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--skip-large", action="store_true", help="leave out the 20,000-device run")
    args = parser.parse_args()

    template = generate(2000)
    print("testbed: 2,000 devices x %d interfaces" % INTERFACES)
    print("result equal to the pure-Python version: %s" % same_result(generate(200)))
    print("result equal to the pure-Python version (2,000): %s" % same_result(template))
    ours = measure(template, run_ours, args.repeat)
    deep = measure(template, lambda inputs: copy.deepcopy(inputs[0]), args.repeat)
    pure = measure(template, run_pure, 1)
    print("post-launch processing        %8.3f s" % ours)
    print("copy.deepcopy of actual tb    %8.3f s   (processing / deepcopy = %.2f)" % (deep, ours / deep))
    print("pure-Python processing        %8.3f s   (speed-up %.1fx)" % (pure, pure / ours))
    ours_peak, deep_peak = peak_memory(template, run_ours), peak_memory(template, lambda i: copy.deepcopy(i[0]))
    print("peak memory: processing %.1f MiB, deepcopy of actual tb %.1f MiB" % (ours_peak / 2**20, deep_peak / 2**20))

    # growth with the testbed's size, beside the same figure for deepcopy of
    # the actual testbed (memory traffic alone makes larger heaps slower)
    sizes = [200, 2000] + ([] if args.skip_large else [20000])
    base = deep_base = None
    for size in sizes:
        sized = template if size == 2000 else generate(size)
        took = measure(sized, run_ours, args.repeat)
        deep_took = measure(sized, lambda inputs: copy.deepcopy(inputs[0]), args.repeat)
        del sized
        base = base or took / size
        deep_base = deep_base or deep_took / size
        print(
            "%6d devices: %8.3f s  per device %6.1f us (%.2fx the 200-device rate); "
            "deepcopy %8.3f s (%.2fx)"
            % (size, took, took / size * 1e6, took / size / base, deep_took, deep_took / size / deep_base)
        )


if __name__ == "__main__":
    main()
