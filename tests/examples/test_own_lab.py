"""The README's "Write your own lab": its testbed, clean file, cleaner and
command, run verbatim in a subprocess, clean the three devices with a run
that prints no warning."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
RUN_TIMEOUT_SEC = 120


def readme_block(name):
    text = (REPO / "README.md").read_text()
    found = re.search(r"<!-- %s -->\n```[a-z]*\n(.*?)```\n<!-- /%s -->" % (name, name), text, re.S)
    assert found, name
    return found.group(1)


def vantu_on_path(folder):
    """A `vantu` command that runs this interpreter with what it imports, so
    that the README's `PYTHONPATH=.` adds to it instead of replacing it."""
    folder.mkdir()
    script = folder / "vantu"
    paths = [p for p in sys.path if p and os.path.isdir(p)]
    script.write_text(
        "#!%s\n" % sys.executable
        + textwrap.dedent(
            """
            import os, sys
            sys.path[1:1] = %r
            from vantu.cli import main
            sys.exit(main())
            """
            % paths
        )
    )
    script.chmod(0o755)
    return folder


def test_readme_own_lab_runs_verbatim(tmp_path):
    lab = tmp_path / "mylab"
    lab.mkdir()
    (lab / "testbed.yaml").write_text(readme_block("own-lab-testbed"))
    (lab / "clean.yaml").write_text(readme_block("own-lab-clean"))
    (lab / "my_cleaners.py").write_text(readme_block("own-lab-cleaner"))
    lines = readme_block("own-lab-command").strip().splitlines()
    assert lines[0] == "cd mylab" and lines[1].startswith("PYTHONPATH=. vantu clean ")
    env = dict(os.environ, PATH=str(vantu_on_path(tmp_path / "bin")) + os.pathsep + os.environ["PATH"])
    env.pop("PYTHONPATH", None)
    env.pop("VANTU_LOG_ARCHIVE_URL", None)
    proc = subprocess.run(
        ["bash", "-c", " && ".join(lines)],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=RUN_TIMEOUT_SEC,
    )
    output = proc.stdout + proc.stderr
    assert proc.returncode == 0, output[-4000:]
    assert "WARNING" not in output and "Warning" not in output, output[-4000:]
    for device in ("edge1", "edge2", "core1"):
        assert (lab / "state" / device / "banner").read_text() == "Welcome to mylab\n"
    (run,) = (lab / "runs").glob("Tidyrig_*")
    assert (run / "Tidyrig.log").exists() and (run / "tidyrig_report.yaml").exists()
    assert (run / "clean_reports").is_dir()
    assert list((lab / "runs" / "archive").glob("*/*.zip"))
