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


@pytest.mark.parametrize("writer", ["write_env_variables", "write_pip_pkgs", "write_tcl_pkgs"])
def test_no_file_holds_a_secret_while_the_record_is_written(build, argv, publishing, tmp_path, monkeypatch, writer):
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


def test_a_kill_while_the_record_is_written_leaves_no_secret(lab, tmp_path):
    runs = tmp_path / "runs"
    command = [sys.executable, "-c", KILLED_IN_THE_LAST_WRITER, "clean", "-testbed_file", "testbed.yaml"]
    command += ["-clean_file", "clean.yaml", "-runinfo_dir", str(runs), "-no_mail", "-result_postback_token", TOKEN]
    proc = subprocess.run(
        command, cwd=lab, env=child_env(**SECRETS), capture_output=True, text=True, timeout=RUN_TIMEOUT_SEC
    )
    assert proc.returncode == -signal.SIGKILL, proc.stdout + proc.stderr
    [run] = runs.iterdir()
    assert (run / "Tidyrig.log").exists()
    assert files_holding(runs, URL_PASSWORD, TOKEN) == []
