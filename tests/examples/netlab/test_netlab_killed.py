"""The tool killed (SIGKILL) while the three routers of the netlab topology
are being cleaned, each cleaner running a command in its device's namespace:
the worker server tears the topology down, and the clean workers and their
commands end with the tool instead of running on under the system. Every
process of the run carries a mark in its environment."""

import os
import re
import signal
import time
import uuid

import pytest
from netlab_helpers import SKIP_REASON, copy_example, namespaces, remove_namespaces, start_tool
from proc_table import marked_processes

pytestmark = pytest.mark.skipif(SKIP_REASON is not None, reason=SKIP_REASON or "")

STEP_TIMEOUT_SEC = 90
GONE_TIMEOUT_SEC = 20
MARK = "TIDYRIG_TEST_RUN"

CLEANERS = """
import os, subprocess, time
from vantu.tidyrig.bases import BaseCleaner

class Busy(BaseCleaner):
    def clean(self, device):
        # a command in the device's namespace, as a cleaner runs them
        subprocess.Popen(["ip", "netns", "exec", device.name, "sleep", "300"])
        with open(os.environ["STARTED"], "a") as stream:
            stream.write(device.name + "\\n")
        time.sleep(300)
"""

CLEAN = """
bringup:
  netlab:
    class: netlab_orchestrator.NetnsOrchestrator
cleaners:
  Busy:
    class: busy_cleaners.Busy
    devices: [R1, R2, R3]
"""


def test_clean_workers_end_with_the_killed_tool(tmp_path):
    folder = tmp_path / "netlab"
    copy_example(folder)
    (folder / "busy_cleaners.py").write_text(CLEANERS)
    (folder / "busy.yaml").write_text(CLEAN)
    started = folder / "started"
    mark = uuid.uuid4().hex
    args = ["clean", "-testbed_file", "testbed.yaml", "-logical_testbed_file", "logical.yaml"]
    args += ["-clean_file", "busy.yaml", "-interactive", "False", "-runinfo_dir", "runs", "-no_mail"]
    proc, output = start_tool(folder, args, {MARK: mark, "STARTED": str(started)})
    tags = set()
    try:
        deadline = time.monotonic() + STEP_TIMEOUT_SEC
        while time.monotonic() < deadline and proc.poll() is None:
            if started.exists() and len(started.read_text().split()) == 3:
                break
            time.sleep(0.05)
        assert proc.poll() is None, output.read_text()[-3000:]
        tags = set(re.findall(r"\(run (nl[0-9a-f]{8})\)", output.read_text()))
        assert len(started.read_text().split()) == 3 and len(tags) == 1, output.read_text()[-3000:]
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(10)
        deadline = time.monotonic() + GONE_TIMEOUT_SEC
        while (marked_processes(MARK, mark) or namespaces(*tags)) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert marked_processes(MARK, mark) == [], "processes of the run left running"
        assert namespaces(*tags) == []
        # the worker server's teardown names the orchestrator it takes down
        [tag] = tags
        [line] = [line for line in output.read_text().splitlines() if "Tearing down topology of" in line]
        assert re.search(r"Tearing down topology of <NetnsOrchestrator '[^']+' \(run %s\)> \.\.\.$" % tag, line), line
    finally:
        for pid in marked_processes(MARK, mark):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if proc.poll() is None:
            proc.kill()
        proc.wait(10)
        for tag in tags:
            remove_namespaces(tag)
