"""The environment record never holds a secret in clear on disk: not while
its writers write it, not after a kill in the middle of it. A URL's password
and the results token are what the platform's own writer leaves in clear
(neither is under a secret name)."""

import os
import signal
import subprocess
import sys

import pytest
from driver_helpers import RUN_TIMEOUT_SEC, child_env

from vantu.tidyrig import tidyrig_main as tm

TOKEN = "resultTokenXYZ-4711"
URL_PASSWORD = "Env-Pw-4711"
SECRETS = {
    "DATABASE_URL": "postgres://app:%s@db/app" % URL_PASSWORD,
    "CI_COMMAND": "vantu clean -result_postback_token " + TOKEN,
}


# How the system offers memory files: as Linux does; not at all (old kernels
# and C libraries); refused (a container's seccomp profile).
MEMFD = {
    "present": "",
    "missing": "del os.memfd_create\n",
    "refused": (
        "def refused(*args, **kwargs):\n"
        "    raise PermissionError(1, 'Operation not permitted')\n"
        "os.memfd_create = refused\n"
    ),
}


def without_memfd(kind, monkeypatch):
    """This interpreter's `os` as the system of MEMFD[kind] offers it."""
    if kind == "missing":
        monkeypatch.delattr(os, "memfd_create", raising=False)
    elif kind == "refused":

        def refused(*args, **kwargs):
            raise PermissionError(1, "Operation not permitted")

        monkeypatch.setattr(os, "memfd_create", refused)


def files_holding(root, *texts):
    """Every file under `root` whose bytes hold one of `texts`."""
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as stream:
                data = stream.read()
            if any(text.encode() in data for text in texts):
                found.append(os.path.relpath(path, root))
    return found


@pytest.mark.parametrize("memfd", list(MEMFD))
@pytest.mark.parametrize("writer", ["write_env_variables", "write_pip_pkgs", "write_tcl_pkgs"])
def test_no_file_holds_a_secret_while_the_record_is_written(
    build, argv, publishing, tmp_path, monkeypatch, writer, memfd
):
    without_memfd(memfd, monkeypatch)
    for name, value in SECRETS.items():
        monkeypatch.setenv(name, value)
    real = getattr(tm, writer)
    seen = []

    def looking(fh):
        real(fh)
        fh.flush()
        seen.append(files_holding(tmp_path / "r", URL_PASSWORD, TOKEN))

    monkeypatch.setattr(tm, writer, looking)
    argv("tidyrig", "-runinfo_dir", str(tmp_path / "r"), "-result_postback_token", TOKEN)
    driver = build(commandline=True)
    assert seen == [[]]
    with open(os.path.join(driver.runinfo_dir, "env.txt"), encoding="utf-8") as stream:
        record = stream.read()
    assert "\nDATABASE_URL=postgres://app:******@db/app\n" in record
    assert "\nCI_COMMAND=vantu clean -result_postback_token ******\n" in record
    assert files_holding(tmp_path / "r", URL_PASSWORD, TOKEN) == []


KILLED_IN_THE_LAST_WRITER = """
import os, signal, sys
import vantu.tidyrig.tidyrig_main as tm
from vantu.cli import main

def killed(fh):
    fh.write("killed here\\n")
    fh.flush()
    os.kill(os.getpid(), signal.SIGKILL)

tm.write_tcl_pkgs = killed
sys.argv[0] = "vantu"
sys.exit(main())
"""


@pytest.mark.parametrize("memfd", list(MEMFD))
@pytest.mark.parametrize("killed", [True, False], ids=["killed-in-the-last-writer", "whole-run"])
def test_a_run_keeps_no_secret_on_disk_with_or_without_memory_files(lab, tmp_path, memfd, killed):
    runs = tmp_path / "runs"
    script = "import os\n" + MEMFD[memfd] + KILLED_IN_THE_LAST_WRITER
    if not killed:
        script = script.replace("tm.write_tcl_pkgs = killed\n", "")
    command = [sys.executable, "-c", script, "clean", "-testbed_file", "testbed.yaml"]
    command += ["-clean_file", "clean.yaml", "-runinfo_dir", str(runs), "-no_mail", "-result_postback_token", TOKEN]
    proc = subprocess.run(
        command, cwd=lab, env=child_env(**SECRETS), capture_output=True, text=True, timeout=RUN_TIMEOUT_SEC
    )
    # a whole run ends 1: its results upload has no service to go to
    assert proc.returncode == (-signal.SIGKILL if killed else 1), proc.stdout + proc.stderr
    assert "Traceback" not in proc.stdout + proc.stderr
    [run] = runs.iterdir()
    assert (run / "Tidyrig.log").exists()
    assert files_holding(runs, URL_PASSWORD, TOKEN) == []
    if not killed:
        record = (run / "env.txt").read_text(encoding="utf-8")
        assert "\nDATABASE_URL=postgres://app:******@db/app\n" in record
        assert "\nCI_COMMAND=vantu clean -result_postback_token ******\n" in record
        assert "\n[Python packages]\n" in record and "\n[Tcl packages]\n" in record
