#!/usr/bin/env python3
"""Bring-up run benchmark: `vantu clean` with bring-up (launch, clean,
teardown, publish) with a no-op orchestrator and one device, and with the
netlab example on rings of 2, 10 and 50 devices.

The tool runs in a subprocess whose main process times each phase of the
run driver (construct, launch, clean, teardown, publish) and every sleep of
the main process inside it: those are the fixed waits of the run (the poll
of the worker server's port, the pauses between connect attempts, the
settling time before the teardown). Each phase is printed as its total and
as the time beyond those waits.

Reference measured in the same run: the same command on a clean-only lab of
one device with a no-op cleaner (no bring-up at all).

Goal: under 300 ms beyond the fixed waits for the whole run with the no-op
orchestrator. The netlab rows add the bring-up and teardown cost per device.

Run as root: .venv/bin/python bench/bringup_run_bench.py [sizes...]   (not part of CI; with
PYTHONPATH=platform it measures the development build)
"""

import json
import os
import subprocess
import sys
import tempfile

import yaml

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "bench"))
sys.path.insert(0, os.path.join(REPO, "examples", "netlab"))

import netns_tools  # noqa: E402
from netlab_bench import ring  # noqa: E402

SIZES = [2, 10, 50]
REPEAT = 3
PHASES = ("construct", "launch", "clean", "teardown", "publish")

# Runs the tool in this process with every phase and every sleep recorded;
# the figures go to the file named by RUN_TIMES.
DRIVER = r"""
import json, os, sys, time
sys.argv[0] = "vantu"
phase = ["construct"]
spent = {}
slept = {}
main_pid = os.getpid()
real_sleep = time.sleep
def sleep(seconds):
    if os.getpid() == main_pid:
        slept[phase[0]] = slept.get(phase[0], 0.0) + seconds
    real_sleep(seconds)
time.sleep = sleep
from vantu.tidyrig import tidyrig_main as tm
def timed(name, method):
    def run(self, *args, **kwargs):
        previous, phase[0] = phase[0], name
        start = time.perf_counter()
        try:
            return method(self, *args, **kwargs)
        finally:
            spent[name] = spent.get(name, 0.0) + time.perf_counter() - start
            phase[0] = previous
    return run
for name, method in (("launch", "launch_dynamic_topology_if_required"), ("clean", "do_clean_if_required"),
                     ("teardown", "teardown_dynamic_topology_if_required"),
                     ("publish", "upload_results_to_resultra_if_required"),
                     ("publish", "send_detailed_clean_email_report_to_user")):
    setattr(tm.TidyrigMain, method, timed(name, getattr(tm.TidyrigMain, method)))
real_run = tm.TidyrigMain.run
def run(self, *args, **kwargs):
    spent["construct"] = time.perf_counter() - started
    phase[0] = "run"
    return real_run(self, *args, **kwargs)
tm.TidyrigMain.run = run
from vantu.cli import main
started = time.perf_counter()
try:
    code = main()
finally:
    spent["total"] = time.perf_counter() - started
    with open(os.environ["RUN_TIMES"], "w") as f:
        json.dump({"spent": spent, "slept": slept}, f)
sys.exit(code)
"""

NOOP = """
import vantu.tidyrig.topology_broker  # noqa: F401
from vantu.tidyrig.bases import BaseCleaner, BringUpWorkerBase


class NoopOrchestrator(BringUpWorkerBase):
    async def _launch_topology(self):
        self.testbed_config.update({"devices": {"dev-1": {"type": "router"}}})
        self.dev_name_xref["dev-1"] = "uut"
        self._process_tb_config()

    async def _tear_down_topology(self):
        pass


class NoopCleaner(BaseCleaner):
    def clean(self, device):
        pass
"""


def write(folder, name, content):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        if isinstance(content, str):
            f.write(content)
        else:
            yaml.safe_dump(content, f)
    return path


def run_tool(folder, args):
    times = os.path.join(folder, "times.json")
    # the tool imports what this process imports (the installed package, or
    # the development build when PYTHONPATH names platform/)
    paths = [folder, os.path.join(REPO, "examples", "netlab")]
    paths += [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, RUN_TIMES=times, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in paths))
    command = [sys.executable, "-c", DRIVER, "clean", *args, "-runinfo_dir", os.path.join(folder, "runs")]
    command += ["-archive_dir", os.path.join(folder, "runs", "archive"), "-no_mail", "-no_upload"]
    proc = subprocess.run(command, cwd=folder, env=env, capture_output=True, text=True, timeout=600)
    if proc.returncode != 0:
        raise SystemExit("the run failed (exit %d):\n%s" % (proc.returncode, (proc.stdout + proc.stderr)[-3000:]))
    with open(times) as f:
        return json.load(f)


def clean_only(folder):
    write(folder, "noop_plugins.py", NOOP)
    testbed = write(folder, "static.yaml", {"testbed": {"name": "one"}, "devices": {"dev-1": {"type": "router"}}})
    clean = write(
        folder, "clean-only.yaml", {"cleaners": {"N": {"class": "noop_plugins.NoopCleaner", "devices": ["dev-1"]}}}
    )
    return ["-testbed_file", testbed, "-clean_file", clean]


def noop_run(folder):
    write(folder, "noop_plugins.py", NOOP)
    testbed = write(folder, "empty.yaml", {"testbed": {"name": "noop"}, "devices": {}})
    logical = write(
        folder,
        "logical-noop.yaml",
        {"testbed": {"name": "noop"}, "devices": {"uut": {"logical": True, "type": "router"}}},
    )
    clean = write(
        folder,
        "clean-noop.yaml",
        {
            "bringup": {"noop": {"class": "noop_plugins.NoopOrchestrator"}},
            "cleaners": {"N": {"class": "noop_plugins.NoopCleaner", "devices": ["uut"]}},
        },
    )
    return ["-testbed_file", testbed, "-logical_testbed_file", logical, "-clean_file", clean, "-interactive", "False"]


def netlab_run(folder, size):
    testbed = write(folder, "empty.yaml", {"testbed": {"name": "ring"}, "devices": {}})
    logical = write(folder, "ring%d.yaml" % size, ring(size))
    clean = write(
        folder,
        "clean-ring%d.yaml" % size,
        {
            "bringup": {"netlab": {"class": "netlab_orchestrator.NetnsOrchestrator"}},
            "cleaners": {
                "R": {
                    "class": "netlab_cleaners.ReachabilityCleaner",
                    "devices": ["R%d" % i for i in range(1, size + 1)],
                }
            },
        },
    )
    return ["-testbed_file", testbed, "-logical_testbed_file", logical, "-clean_file", clean, "-interactive", "False"]


def best(folder, args):
    runs = [run_tool(folder, args) for _ in range(REPEAT)]
    return min(runs, key=lambda r: r["spent"]["total"] - sum(r["slept"].values()))


def row(label, figures, reference=None):
    spent, slept = figures["spent"], figures["slept"]
    cells = []
    for name in PHASES:
        total = spent.get(name, 0.0)
        cells.append("%7.0f/%6.0f" % (total * 1e3, (total - slept.get(name, 0.0)) * 1e3))
    total = spent["total"]
    beyond = total - sum(slept.values())
    extra = "" if reference is None else "  (+%.0f beyond the clean-only run)" % ((beyond - reference) * 1e3)
    print("%-14s %s | %7.0f/%6.0f%s" % (label, " ".join(cells), total * 1e3, beyond * 1e3, extra))
    return beyond


def main():
    reason = netns_tools.unavailable_reason()
    sizes = [int(s) for s in sys.argv[1:]] or SIZES
    print("whole bring-up run, best of %d runs; each cell: total/beyond the fixed waits, in ms" % REPEAT)
    print("%-14s %s | %s" % ("run", " ".join("%14s" % p for p in PHASES), "whole run"))
    with tempfile.TemporaryDirectory() as folder:
        reference = row("clean-only, 1", best(folder, clean_only(folder)))
        row("no-op, 1", best(folder, noop_run(folder)), reference)
        if reason:
            print(reason)
            return 0
        per_device = []
        for size in sizes:
            figures = best(folder, netlab_run(folder, size))
            row("netlab, %d" % size, figures, reference)
            per_device.append((size, figures))
        for size, figures in per_device:
            spent, slept = figures["spent"], figures["slept"]
            print(
                "netlab, %d devices: bring-up %.1f ms/device, teardown %.1f ms/device (beyond the fixed waits)"
                % (
                    size,
                    (spent["launch"] - slept.get("launch", 0.0)) * 1e3 / size,
                    (spent["teardown"] - slept.get("teardown", 0.0)) * 1e3 / size,
                )
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
