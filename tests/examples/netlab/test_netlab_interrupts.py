"""Control-C in a netlab run after the clean: during the settling pause,
during the hold and during the teardown. The interrupt goes to the tool's
whole process group, as the terminal sends it; every try must end with the
run's namespaces gone and no process of the run left."""

import os
import random
import re
import signal
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from netlab_helpers import SKIP_REASON, copy_example, namespaces, remove_namespaces, start_tool
from proc_table import session_processes

pytestmark = pytest.mark.skipif(SKIP_REASON is not None, reason=SKIP_REASON or "")

TRIES = 20
AT_ONCE = 5
STEP_TIMEOUT_SEC = 90
HOLD_LINE = "*** Press Control-C to take down the testbed."
# shorter than the tool's 5 s: every try waits it out, and a Control-C
# within it still comes at a moment of its own
SETTLING_SEC = 1.5

ARGS = [
    "clean",
    "-testbed_file",
    "testbed.yaml",
    "-logical_testbed_file",
    "logical.yaml",
    "-clean_file",
    "clean.yaml",
    "-runinfo_dir",
    "runs",
    "-archive_dir",
    "runs/archive",
    "-no_mail",
]


def wait_for_text(path, text, proc):
    deadline = time.monotonic() + STEP_TIMEOUT_SEC
    while time.monotonic() < deadline:
        if text in path.read_text():
            return
        if proc.poll() is not None:
            break
        time.sleep(0.01)
    raise AssertionError("%r never appeared:\n%s" % (text, path.read_text()[-3000:]))


def control_c(proc):
    os.killpg(proc.pid, signal.SIGINT)


def one_try(folder, moment, delay):
    """Runs the example, sends Control-C at the moment chosen; gives what the
    run left: (namespaces, processes, output)."""
    copy_example(folder)
    proc, output = start_tool(folder, ARGS, settling_sec=SETTLING_SEC)
    tags = set()
    try:
        wait_for_text(output, "Clean finished!", proc)
        if moment == "settle":
            time.sleep(delay)
            control_c(proc)
        else:
            wait_for_text(output, HOLD_LINE, proc)
            time.sleep(delay if moment == "hold" else 0)
            control_c(proc)
            if moment == "teardown":
                # a second Control-C while the topology is being taken down
                time.sleep(delay)
                control_c(proc)
        try:
            proc.wait(STEP_TIMEOUT_SEC)
        except subprocess.TimeoutExpired:
            raise AssertionError("the run did not end:\n" + output.read_text()[-3000:]) from None
        text = output.read_text()
        tags = set(re.findall(r"\(run (nl[0-9a-f]{8})\)", text))
        deadline = time.monotonic() + 15
        while session_processes(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        return [name for tag in tags for name in namespaces(tag)], session_processes(proc.pid), text
    finally:
        for pid in session_processes(proc.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if proc.poll() is None:
            proc.kill()
        proc.wait(10)
        for tag in tags or set(re.findall(r"\(run (nl[0-9a-f]{8})\)", output.read_text())):
            remove_namespaces(tag)


def test_control_c_after_the_clean_leaves_no_namespace(tmp_path):
    chooser = random.Random(14)
    moments = ["settle", "hold", "teardown"]
    plan = []
    for i in range(TRIES):
        moment = moments[i % len(moments)]
        if moment == "settle":
            delay = chooser.uniform(0.0, SETTLING_SEC - 0.3)
        else:
            delay = chooser.uniform(0.0, 0.3)
        plan.append((tmp_path / ("try%02d" % i), moment, delay))
    with ThreadPoolExecutor(AT_ONCE) as pool:
        outcomes = list(pool.map(lambda args: one_try(*args), plan))
    failures = [
        "%s after %.2f s: namespaces %s, processes %s\n%s" % (moment, delay, left, procs, text[-2000:])
        for (_, moment, delay), (left, procs, text) in zip(plan, outcomes)
        if left or procs
    ]
    assert not failures, "%d of %d tries left something:\n%s" % (len(failures), TRIES, "\n".join(failures))
