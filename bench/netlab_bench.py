#!/usr/bin/env python3
"""Netlab benchmark: the example orchestrator and cleaner on generated ring
topologies of 2, 10 and 50 devices, beside the kernel floor measured in the
same run.

Each size runs in a forked child, as the worker server process would: the
orchestrator is built from the command line (construct), entered (launch:
namespaces, veth pairs, binding and merge), its devices cleaned by the real
clean engine with the example's reachability cleaner (clean), and left
(teardown). Nothing here sleeps on purpose, so every figure is work.

Floor: the same namespaces and veth pairs made and removed with bare `ip
-batch` runs (what the kernel and iproute2 cost without the tool).

Printed per size: each phase in ms; bring-up and teardown per device beside
the floor per device.

Run as root: .venv/bin/python bench/netlab_bench.py [sizes...]   (not part of CI)
"""

import multiprocessing
import os
import secrets
import subprocess
import sys
import tempfile
import time

import yaml

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "examples", "netlab"))

import netns_tools  # noqa: E402

SIZES = [2, 10, 50]
REPEAT = 3


def ring(size):
    """A logical testbed of `size` routers in a ring (two: one link)."""
    names = ["R%d" % i for i in range(1, size + 1)]
    links = [(names[i], names[(i + 1) % size]) for i in range(size if size > 2 else 1)]
    topology = {name: {"interfaces": {}} for name in names}
    for number, (a, b) in enumerate(links):
        for end in (a, b):
            interfaces = topology[end]["interfaces"]
            interfaces["Gi%d" % (len(interfaces) + 1)] = {"link": "L%d" % number, "type": "ethernet"}
    return {
        "testbed": {"name": "ring%d" % size},
        "devices": {name: {"logical": True, "type": "router"} for name in names},
        "topology": topology,
    }


def ip_batch(lines, *options):
    subprocess.run(
        ["ip", *options, "-batch", "-"], input="".join(line + "\n" for line in lines), text=True, check=True, timeout=60
    )


def floor(size):
    """(up, down) seconds of the bare ip work for a ring of `size`."""
    tag = "nlf" + secrets.token_hex(3)
    names = ["%s-R%d" % (tag, i) for i in range(1, size + 1)]
    pairs = [(names[i], names[(i + 1) % size]) for i in range(size if size > 2 else 1)]
    ifindex = {name: 0 for name in names}
    links = []
    for a, b in pairs:
        links.append((a, "eth%d" % ifindex[a], b, "eth%d" % ifindex[b]))
        ifindex[a] += 1
        ifindex[b] += 1
    start = time.perf_counter()
    ip_batch(["netns add %s" % n for n in names])
    ip_batch(["link add %s netns %s type veth peer name %s netns %s" % (i, a, pi, b) for a, i, b, pi in links])
    up = time.perf_counter() - start
    start = time.perf_counter()
    ip_batch(["netns del %s" % n for n in names])  # the veth pairs go with them
    return up, time.perf_counter() - start


def one_run(logical_path, size, queue):
    """In a forked child: the phases of one run, in seconds."""
    sys.argv = ["tidyrig", "-logical_testbed_file", logical_path]
    import netlab_orchestrator

    from vantu.tidyrig.engine import TidyrigEngine
    from vantu.tidyrig.utils import update_cleandefs_with_actual_device_names
    from vantu.topology import loader

    times = {}
    start = time.perf_counter()
    orchestrator = netlab_orchestrator.NetnsOrchestrator()
    times["construct"] = time.perf_counter() - start
    start = time.perf_counter()
    orchestrator.__enter__()
    try:
        times["launch"] = time.perf_counter() - start
        start = time.perf_counter()
        testbed = loader.load(orchestrator.testbed_config)
        cleandef = {
            "class": "netlab_cleaners.ReachabilityCleaner",
            "devices": ["R%d" % i for i in range(1, size + 1)],
        }
        update_cleandefs_with_actual_device_names(testbed, cleandef)
        engine = TidyrigEngine.from_cleandefs(cleandef)
        engine.clean_testbed(testbed)
        times["clean"] = time.perf_counter() - start
        passed = sum(1 for outcome in engine.results.values() if outcome == "passed")
    finally:
        start = time.perf_counter()
        orchestrator.__exit__(None, None, None)
        times["teardown"] = time.perf_counter() - start
    times["passed"] = passed
    times["left"] = len([n for n in netns_tools.existing_netns() if n.startswith(orchestrator.run_tag + "-")])
    queue.put(times)


def measure(size, workdir):
    logical = os.path.join(workdir, "ring%d.yaml" % size)
    with open(logical, "w") as f:
        yaml.safe_dump(ring(size), f)
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=one_run, args=(logical, size, queue))
    child.start()
    times = queue.get(timeout=300)
    child.join(60)
    return times


def best(runs, key):
    return min(run[key] for run in runs)


def main():
    reason = netns_tools.unavailable_reason()
    if reason:
        print(reason)
        return 1
    sizes = [int(s) for s in sys.argv[1:]] or SIZES
    print("netlab: ring topologies, best of %d runs, times in ms" % REPEAT)
    header = "%7s %9s %8s %8s %9s | %12s %12s | %12s %12s | %s"
    print(
        header
        % (
            "devices",
            "construct",
            "launch",
            "clean",
            "teardown",
            "up/device",
            "floor/device",
            "down/device",
            "floor/dev",
            "ok",
        )
    )
    with tempfile.TemporaryDirectory() as workdir:
        for size in sizes:
            runs = [measure(size, workdir) for _ in range(REPEAT)]
            floors = [floor(size) for _ in range(REPEAT)]
            floor_up, floor_down = min(f[0] for f in floors), min(f[1] for f in floors)
            ok = all(run["passed"] == size and run["left"] == 0 for run in runs)
            print(
                "%7d %9.1f %8.1f %8.1f %9.1f | %12.2f %12.2f | %12.2f %12.2f | %s"
                % (
                    size,
                    best(runs, "construct") * 1e3,
                    best(runs, "launch") * 1e3,
                    best(runs, "clean") * 1e3,
                    best(runs, "teardown") * 1e3,
                    best(runs, "launch") * 1e3 / size,
                    floor_up * 1e3 / size,
                    best(runs, "teardown") * 1e3 / size,
                    floor_down * 1e3 / size,
                    "all passed, nothing left" if ok else "FAILED",
                )
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
