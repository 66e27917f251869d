"""The console commands in subprocesses: `scripts/example lab`, which runs
the README's command, on a copy of the example lab, the same run with a
failing device, the help of a bare `vantu clean`, the listing of the
commands of `vantu` and `vantu logs`, and the deprecated `tidyrig`
command."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from driver_helpers import child_env

from vantu import cli
from vantu.logs import view
from vantu.tidyrig import tidyrig_main as tm

REPO = Path(__file__).resolve().parents[2]
BIN = Path(sys.executable).parent
RUN_TIMEOUT_SEC = 120

pytestmark = pytest.mark.skipif(not (BIN / "vantu").exists(), reason="the package is not installed into this venv")


def readme_command():
    """The lab's command lines, as the README shows them."""
    text = (REPO / "README.md").read_text()
    block = re.search(r"<!-- lab-command -->\n```\n(.*?)```\n<!-- /lab-command -->", text, re.S).group(1)
    return block.strip().splitlines()


def run_shell(lines, cwd, extra=""):
    env = child_env(PATH=str(BIN) + os.pathsep + os.environ["PATH"])
    # the child must import the installed package, not this source tree
    env.pop("PYTHONPATH", None)
    script = " && ".join(lines) + extra
    return subprocess.run(
        ["bash", "-c", script], cwd=cwd, env=env, capture_output=True, text=True, timeout=RUN_TIMEOUT_SEC
    )


@pytest.fixture
def workdir(tmp_path):
    shutil.copytree(REPO / "examples", tmp_path / "examples", ignore=shutil.ignore_patterns("state", "runs"))
    return tmp_path


def run_example(workdir, name, *extra):
    """`scripts/example name extra...` in a copy of the repository's README,
    examples and script, on this interpreter's environment."""
    shutil.copy(REPO / "README.md", workdir / "README.md")
    (workdir / "scripts").mkdir(exist_ok=True)
    for script in ("example", "check-venv-python"):
        shutil.copy(REPO / "scripts" / script, workdir / "scripts" / script)
    env = child_env(TIDYRIG_VENV=sys.prefix)
    env.pop("PYTHONPATH", None)
    return subprocess.run(
        [str(workdir / "scripts" / "example"), name, *extra],
        cwd=workdir,
        env=env,
        capture_output=True,
        text=True,
        timeout=RUN_TIMEOUT_SEC,
    )


def places(output):
    """The run-info directory and archive that scripts/example names."""
    rundir = re.search(r"^Run-info directory: (.*)$", output, re.M).group(1)
    archive = re.search(r"^Archive: +(.*)$", output, re.M).group(1)
    return Path(rundir), Path(archive)


needs_publishing = pytest.mark.skipif(
    not hasattr(tm.TidyrigMain, "upload_results_to_resultra_if_required"),
    reason="the run driver's publishing members are not in this build",
)


@needs_publishing
def test_readme_command_cleans_the_lab(workdir):
    lines = readme_command()
    assert lines[0] == "cd examples/lab" and " vantu clean " in lines[1]
    proc = run_example(workdir, "lab")
    output = proc.stdout + proc.stderr
    assert proc.returncode == 0, output[-3000:]
    assert "+ " + " && ".join(lines) in output  # the README's command, as it stands
    assert "WARNING" not in output and "Warning" not in output, output[-3000:]
    lab = workdir / "examples" / "lab"
    for device in ("R1", "R2", "SW1", "FW1"):
        restored = (lab / "state" / device / "startup-config").read_bytes()
        assert restored == (lab / "golden" / (device + ".cfg")).read_bytes()
    (run,) = [p for p in (lab / "runs").iterdir() if p.name.startswith("Tidyrig_")]
    assert (run / "Tidyrig.log").exists() and (run / "env.txt").exists()
    (archive,) = list((lab / "runs" / "archive").rglob("*.zip"))
    assert places(proc.stdout) == (run, archive)


@needs_publishing
def test_failing_device_exits_1_and_names_it(workdir):
    proc = run_example(workdir, "lab", "-clean_device_image", "R2:golden/R2-tampered.cfg")
    assert proc.returncode == 1
    assert "Clean failed on device(s): R2" in proc.stdout and "Exit status:        1" in proc.stdout
    lab = workdir / "examples" / "lab"
    assert (lab / "state" / "R1" / "startup-config").exists() and not (lab / "state" / "R2").exists()
    assert list((lab / "runs" / "archive").rglob("*.zip"))  # publishing still ran


@pytest.mark.parametrize("words", [["vantu", "clean"], ["vantu", "clean", "-help"], ["vantu", "clean", "--help"]])
def test_vantu_clean_help(tmp_path, words):
    proc = run_shell([" ".join(words)], tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.count("usage: vantu") == 1 and "show this help message and exit" in proc.stdout
    assert not list(tmp_path.iterdir())


# The deprecated command pauses 10 s before it runs. The pause is noted on
# standard error instead, so that the test need not wait it out: a
# sitecustomize of the test's own (the folder holds no package of ours, so
# the installed one is still what runs).
NOTED_PAUSE = """
import sys, time
time.sleep = lambda seconds: print("paused %r" % seconds, file=sys.stderr)
"""


def test_deprecated_tidyrig_command(tmp_path):
    (tmp_path / "hooks").mkdir()
    (tmp_path / "hooks" / "sitecustomize.py").write_text(NOTED_PAUSE)
    proc = run_shell(["PYTHONPATH=hooks tidyrig -help"], tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.splitlines().count("paused 10") == 1, proc.stderr
    assert "DeprecationWarning: This command has been deprecated. Please use vantu clean instead." in proc.stdout
    assert "tidyrig -testbed_file=/path/to/testbed.yaml" in proc.stdout  # the tool's own examples
    assert "-testbed_file FILE" in proc.stdout


def test_vantu_logs_view_serves_until_terminated(tmp_path):
    import signal
    import socket
    import time
    import urllib.request

    (tmp_path / "Tidyrig.log").write_text("a log line\n")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = child_env(PATH=str(BIN) + os.pathsep + os.environ["PATH"])
    env.pop("PYTHONPATH", None)
    viewer = subprocess.Popen(
        ["vantu", "logs", "view", str(tmp_path), "--host", "127.0.0.1", "--port", str(port), "-q"], env=env
    )
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/Tidyrig.log" % port, timeout=5) as answer:
                    assert answer.read() == b"a log line\n"
                break
            except OSError:
                assert viewer.poll() is None and time.monotonic() < deadline
                time.sleep(0.1)
    finally:
        viewer.send_signal(signal.SIGTERM)
        status = viewer.wait(timeout=30)
    assert status == 0


def listing(text):
    """The commands a help text lists, each with its line of help."""
    return dict(re.findall(r"^    (\S+) +(\S.*)$", text, re.M))


COMMANDS = {"clean": cli.CLEAN_HELP, "logs": cli.LOGS_HELP}
LOGS_COMMANDS = {"view": cli.VIEW_HELP}


@pytest.mark.parametrize(
    "command, status, listed",
    [
        # help asked for: the listing on standard output, status 0
        ("vantu --help", 0, COMMANDS),
        ("vantu -h", 0, COMMANDS),
        ("vantu logs --help", 0, LOGS_COMMANDS),
        # no sub-command: the same listing, as a command-line error
        ("vantu", 2, COMMANDS),
        ("vantu logs", 2, LOGS_COMMANDS),
    ],
)
def test_vantu_lists_its_commands(tmp_path, command, status, listed):
    proc = run_shell([command], tmp_path)
    assert proc.returncode == status, proc.stderr
    shown, other = (proc.stdout, proc.stderr) if status == 0 else (proc.stderr, proc.stdout)
    assert other == ""
    prog = "vantu logs" if command.startswith("vantu logs") else "vantu"
    assert shown.startswith("usage: %s [-h] <command> ..." % prog)
    assert listing(shown) == listed


# Python's own error for an unknown command (the choices are quoted or
# not, by release)
UNKNOWN = r"invalid choice: 'nosuch' \(choose from %s\)"


# (command line, exit status, patterns of its standard output, of its
# standard error)
@pytest.mark.parametrize(
    "command, status, out, err",
    [
        ("vantu nosuch", 2, [], [r"^usage: vantu \[-h\]", UNKNOWN % "'?clean'?, '?logs'?"]),
        ("vantu logs nosuch", 2, [], [r"^usage: vantu logs \[-h\]", UNKNOWN % "'?view'?"]),
        ("vantu logs view --help", 0, [r"^usage: vantu logs view \[-h\]", re.escape(view.DESCRIPTION)], []),
        # the tool's own help, as before: the sub-command's parser joins it
        ("vantu clean", 0, [r"^usage: vantu \[-help\]", "show this help message and exit", "-testbed_file FILE"], []),
    ],
)
def test_vantu_command_lines(tmp_path, command, status, out, err):
    proc = run_shell([command], tmp_path)
    assert proc.returncode == status, proc.stderr
    assert [pattern for pattern in out if not re.search(pattern, proc.stdout, re.M)] == []
    assert [pattern for pattern in err if not re.search(pattern, proc.stderr, re.M)] == []
    assert (proc.stdout == "") is (not out) and (proc.stderr == "") is (not err)
    assert not list(tmp_path.iterdir())
