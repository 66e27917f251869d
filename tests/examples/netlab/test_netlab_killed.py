"""The tool killed (SIGKILL) while the three routers of the netlab topology
are being cleaned, each cleaner running a command in its device's namespace:
the worker server tears the topology down, and the clean workers and their
commands end with the tool instead of running on under the system. Every
process of the run carries a mark in its environment."""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
import uuid

import pytest
from netlab_helpers import EXAMPLE, SKIP_REASON, namespaces, remove_namespaces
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

LAUNCHER = "import sys; sys.argv[0] = 'vantu'; from vantu.cli import main; sys.exit(main())"


def test_clean_workers_end_with_the_killed_tool(tmp_path):
    folder = tmp_path / "netlab"
    shutil.copytree(EXAMPLE, folder, ignore=shutil.ignore_patterns("state", "runs", "__pycache__"))
    (folder / "busy_cleaners.py").write_text(CLEANERS)
    (folder / "busy.yaml").write_text(CLEAN)
    started = folder / "started"
    mark = uuid.uuid4().hex
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(folder)] + [p for p in sys.path if os.path.isdir(p)]))
    env.update({MARK: mark, "STARTED": str(started)})
    args = ["clean", "-testbed_file", "testbed.yaml", "-logical_testbed_file", "logical.yaml"]
    args += ["-clean_file", "busy.yaml", "-interactive", "False", "-runinfo_dir", "runs", "-no_mail"]
    output = folder / "output.txt"
    with open(output, "w") as out:
        proc = subprocess.Popen(
            [sys.executable, "-c", LAUNCHER, *args],
            cwd=folder,
            env=env,
            stdout=out,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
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
