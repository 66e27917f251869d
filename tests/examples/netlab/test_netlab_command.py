"""`scripts/example netlab`, which runs the README's netlab command as it
stands, in a subprocess on a copy of the examples: the topology comes up, is
cleaned and goes, the run exits 0 without a log-archive warning, and neither a namespace
nor a process of the run is left."""

import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest
from netlab_helpers import REPO, SKIP_REASON, namespaces

BIN = Path(sys.executable).parent
RUN_TIMEOUT_SEC = 120
GONE_WITHIN_SEC = 10

pytestmark = [
    pytest.mark.skipif(SKIP_REASON is not None, reason=SKIP_REASON or ""),
    pytest.mark.skipif(not (BIN / "vantu").exists(), reason="the package is not installed into this venv"),
]


def readme_command():
    text = (REPO / "README.md").read_text()
    block = re.search(r"<!-- netlab-command -->\n```\n(.*?)```\n<!-- /netlab-command -->", text, re.S).group(1)
    return block.strip().splitlines()


def processes_in(folder):
    """Pids of the processes whose working directory is inside `folder`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                cwd = os.readlink("/proc/%s/cwd" % entry)
            except OSError:
                continue
            if cwd == str(folder) or cwd.startswith(str(folder) + os.sep):
                found.append(int(entry))
    return found


def test_readme_command_brings_up_cleans_and_removes_the_topology(tmp_path):
    shutil.copytree(REPO / "examples", tmp_path / "examples", ignore=shutil.ignore_patterns("state", "runs"))
    lines = readme_command()
    assert lines[0] == "cd examples/netlab" and " vantu clean " in lines[1]
    shutil.copy(REPO / "README.md", tmp_path / "README.md")
    (tmp_path / "scripts").mkdir()
    for script in ("example", "check-venv-python"):
        shutil.copy(REPO / "scripts" / script, tmp_path / "scripts" / script)
    env = dict(os.environ, TIDYRIG_VENV=sys.prefix)
    env.pop("PYTHONPATH", None)  # the installed package, not this source tree
    env.pop("VANTU_LOG_ARCHIVE_URL", None)
    proc = subprocess.run(
        [str(tmp_path / "scripts" / "example"), "netlab"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=RUN_TIMEOUT_SEC,
    )
    output = proc.stdout + proc.stderr
    tags = set(re.findall(r"\(run (nl[0-9a-f]{8})\)", output))
    try:
        assert proc.returncode == 0, output[-4000:]
        assert "+ " + " && ".join(lines) in output
        # no log-archive service is configured: nothing to warn about
        assert "log archive upload" not in output, output[-4000:]
        # every word of the command line is taken by one option set or another
        assert "Options not recognised" not in output, output[-4000:]
        assert len(tags) == 1, output[-4000:]
        (tag,) = tags
        # every device was reached through its links
        for device in ("R1", "R2", "R3"):
            assert "Finished cleaning device '%s-%s'" % (tag, device) in output
        assert "Removed 3 network namespace(s) and with them 3 veth link(s) (run %s)." % tag in output
        assert namespaces(tag) == []
        deadline = time.monotonic() + GONE_WITHIN_SEC
        while processes_in(tmp_path) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert processes_in(tmp_path) == []
        netlab = tmp_path / "examples" / "netlab"
        (run,) = [p for p in (netlab / "runs").iterdir() if p.name.startswith("Tidyrig_")]
        assert (run / "Tidyrig.log").exists()
        (archive,) = list((netlab / "runs" / "archive").rglob("*.zip"))
        assert "Run-info directory: %s\n" % run in proc.stdout and "Archive:            %s\n" % archive in proc.stdout
    finally:
        for tag in tags:
            for name in namespaces(tag):
                subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=10)
