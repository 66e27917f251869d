#!/usr/bin/env python3
"""Clean-only benchmark: `vantu clean` of a generated lab of 1, 50, 200 and
1,000 devices with a no-op cleaner, beside floors measured in the same run.

Floors:
- import floor: a new interpreter that imports the modules the tool
  needs (argparse, logging, multiprocessing, yaml, requests, ...) and exits;
- fork floor: one multiprocessing fork Process started and joined per
  device, all started before any is joined (what the engine does).

For each size it prints the run's total time, the time beyond the import
floor (a clean-only run has no fixed waits), the per-device cost beyond
that floor, the fork floor per device, whether every device's outcome was
reported as passed, the tool process's peak RSS and the machine's peak
memory in use during the run (sampled).

Goals: under 250 ms beyond the import floor for one device; under 5 ms a
device at 200 devices; 1,000 devices complete with every outcome reported.

Run: .venv/bin/python bench/clean_bench.py [sizes...]   (not part of CI)
"""

import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import yaml

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIZES = [1, 50, 200, 1000]
REPEAT = 3

IMPORTS = (
    "import argparse, logging, multiprocessing, os, pprint, shutil, subprocess, sys, tempfile, zipfile, "
    "copy, io, json, yaml, requests"
)

NOOP = (
    "from vantu.tidyrig.bases import BaseCleaner\n"
    "class Noop(BaseCleaner):\n"
    "    def clean(self, device):\n"
    "        pass\n"
)


# Used only while the run driver is built without its publishing members:
# they become no-ops, so that the clean-only run itself can be measured.
SHIM = """
import sys
from vantu.tidyrig import tidyrig_main as tm
for name in ("start_watchpane", "stop_watchpane", "generate_task_email_reports",
             "upload_results_to_resultra_if_required", "send_detailed_clean_email_report_to_user"):
    if not hasattr(tm.TidyrigMain, name):
        setattr(tm.TidyrigMain, name, lambda self, *args: None)
from vantu.cli import main
sys.exit(main())
"""


def command():
    probe = subprocess.run(
        [
            sys.executable,
            "-c",
            "from vantu.tidyrig import tidyrig_main as tm; print(hasattr(tm.TidyrigMain, 'start_watchpane'))",
        ],
        capture_output=True,
        text=True,
    )
    if probe.stdout.strip() != "True":
        print("note: publishing members missing; they are no-ops in this measurement")
        return [sys.executable, "-c", SHIM], {}
    vantu = os.path.join(os.path.dirname(sys.executable), "vantu")
    if os.path.exists(vantu):
        return [vantu], {}
    return [sys.executable, "-m", "vantu.cli"], {}


def make_lab(root, size):
    names = ["D%04d" % i for i in range(size)]
    with open(os.path.join(root, "testbed.yaml"), "w") as f:
        yaml.safe_dump({"testbed": {"name": "bench"}, "devices": {n: {"os": "iosxe"} for n in names}}, f)
    with open(os.path.join(root, "clean.yaml"), "w") as f:
        yaml.safe_dump(
            {"cleaners": {"Noop": {"class": "bench_noop.Noop", "devices": names}}, "devices": {n: {} for n in names}}, f
        )
    with open(os.path.join(root, "bench_noop.py"), "w") as f:
        f.write(NOOP)


class MemorySampler(threading.Thread):
    """Peak of (MemTotal - MemAvailable) while running, in MiB."""

    def __init__(self):
        threading.Thread.__init__(self, daemon=True)
        self.peak = 0
        self.base = self.used()
        self.stop = threading.Event()

    @staticmethod
    def used():
        info = {}
        with open("/proc/meminfo") as f:
            for line in f:
                key, value = line.split(":", 1)
                info[key] = int(value.split()[0])
        return (info["MemTotal"] - info["MemAvailable"]) / 1024.0

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, self.used())
            self.stop.wait(0.02)


def timed_child(argv, cwd, env):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return time.perf_counter() - start, proc.returncode, usage.ru_maxrss / 1024.0


def import_floor(env):
    return min(timed_child([sys.executable, "-c", IMPORTS], REPO, env)[0] for _ in range(REPEAT))


def _nothing():
    pass


def fork_floor(size):
    context = multiprocessing.get_context("fork")
    start = time.perf_counter()
    processes = [context.Process(target=_nothing) for _ in range(size)]
    for p in processes:
        p.start()
    for p in processes:
        p.join()
    return time.perf_counter() - start


def reported(runs_dir, size):
    """Whether every device's record (written by its clean worker) says
    passed."""
    (run,) = [d for d in os.listdir(runs_dir) if d.startswith("Tidyrig_")]
    reports = os.path.join(runs_dir, run, "clean_reports")
    results = []
    for name in os.listdir(reports):
        with open(os.path.join(reports, name)) as f:
            results.append(yaml.safe_load(f)["result"])
    return len(results) == size and all(r == "passed" for r in results)


def bench(size, argv, extra_env):
    root = tempfile.mkdtemp(prefix="clean-bench-")
    try:
        make_lab(root, size)
        env = dict(os.environ, **extra_env)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, extra_env.get("PYTHONPATH")]))
        best = None
        for attempt in range(REPEAT if size <= 200 else 1):
            runs = os.path.join(root, "runs%d" % attempt)
            sampler = MemorySampler()
            sampler.start()
            total, status, maxrss = timed_child(
                argv
                + [
                    "clean",
                    "-testbed_file",
                    "testbed.yaml",
                    "-clean_file",
                    "clean.yaml",
                    "-runinfo_dir",
                    runs,
                    "-archive_dir",
                    os.path.join(root, "archive"),
                    "-no_mail",
                ],
                root,
                env,
            )
            sampler.stop.set()
            sampler.join()
            result = (total, status, maxrss, sampler.peak - sampler.base, reported(runs, size))
            if best is None or result[0] < best[0]:
                best = result
        return best
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or SIZES
    argv, extra_env = command()
    env = dict(os.environ, **extra_env)
    floor = import_floor(env)
    print("command: %s" % " ".join(argv))
    print("import floor (interpreter start + imports): %.1f ms" % (floor * 1000))
    header = "%6s %10s %12s %14s %14s %8s %9s %12s %12s" % (
        "devices",
        "total ms",
        "beyond ms",
        "per dev ms",
        "fork floor/dev",
        "ratio",
        "reported",
        "tool RSS MiB",
        "peak mem MiB",
    )
    print(header)
    for size in sizes:
        fork = min(fork_floor(size) for _ in range(REPEAT))
        total, status, maxrss, peak, ok = bench(size, argv, extra_env)
        beyond = total - floor
        per_device = beyond / size
        fork_per_device = fork / size
        print(
            "%6d %10.1f %12.1f %14.2f %14.2f %8.1f %9s %12.1f %12.1f   (exit %d)"
            % (
                size,
                total * 1000,
                beyond * 1000,
                per_device * 1000,
                fork_per_device * 1000,
                per_device / fork_per_device,
                "all" if ok else "NO",
                maxrss,
                peak,
                status,
            )
        )
    print("goals: one device < 250 ms beyond the import floor; < 5 ms a device at 200 devices")


if __name__ == "__main__":
    main()
