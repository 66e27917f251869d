"""A command line with bytes that are not UTF-8 (a legal Linux file name):
the tool keeps them as Python does (surrogate escapes), so such a run
works and such a failure is reported, never a UnicodeEncodeError."""

import os
import subprocess
import sys

import driver_helpers
import pytest
from driver_helpers import RUN_TIMEOUT_SEC, TOOL, child_env

# 'tb-\xe9.yaml' on disk, as Python decodes it
TESTBED = "tb-\udce9.yaml"


def run_tool(lab, *args, tool=TOOL, **variables):
    """`vantu clean` with `args` in `lab`, the environment's `variables`
    set (see child_env); `tool` is the child's program."""
    env = child_env(**variables)
    env["PYTHONPATH"] = str(lab) + os.pathsep + env["PYTHONPATH"]
    env["PWD"] = str(lab)
    return subprocess.run(
        [sys.executable, "-c", tool, "clean", *args],
        cwd=lab,
        env=env,
        capture_output=True,
        timeout=RUN_TIMEOUT_SEC,
    )


def lab_copy(parent, testbed=TESTBED):
    """The example lab copied to `parent`/lab, its testbed file named `testbed`."""
    lab = driver_helpers.lab_copy(parent)
    if testbed != "testbed.yaml":
        os.rename(lab / "testbed.yaml", os.path.join(str(lab), testbed))
    return lab


def test_testbed_file_with_a_latin1_name_runs(tmp_path):
    lab = lab_copy(tmp_path)
    proc = run_tool(lab, "-testbed_file", TESTBED, "-clean_file", "clean.yaml", "-runinfo_dir", "runs", "-no_mail")
    output = (proc.stdout + proc.stderr).decode("utf-8", "replace")
    assert proc.returncode == 0, output[-3000:]
    assert "UnicodeEncodeError" not in output and "Logging error" not in output
    (run,) = (lab / "runs").glob("Tidyrig_*")
    assert (run / "testbed.static.yaml").read_bytes() == (lab / TESTBED).read_bytes()
    assert b"tb-\\xe9.yaml" in (run / "tidyrig_report.yaml").read_bytes()
    assert list((lab / "state").iterdir())


def test_missing_file_with_a_latin1_name_is_reported(tmp_path):
    lab = lab_copy(tmp_path)
    proc = run_tool(lab, "-testbed_file", "gone-\udce9.yaml", "-clean_file", "clean.yaml", "-no_logdir", "-no_mail")
    output = (proc.stdout + proc.stderr).decode("utf-8", "replace")
    assert proc.returncode == 1
    assert "UnicodeEncodeError" not in output and "Logging error" not in output
    assert "gone-" in output


def test_program_name_with_a_latin1_byte_shows_the_help(tmp_path):
    lab = lab_copy(tmp_path)
    named = TOOL.replace("'vantu'", "'/opt/v\\udce9/vantu'")
    proc = run_tool(lab, "-testbed_file", TESTBED, "-clean_file", "clean.yaml", "-help", tool=named)
    output = (proc.stdout + proc.stderr).decode("utf-8", "replace")
    assert proc.returncode == 0, output[-3000:]
    assert "UnicodeEncodeError" not in output
    assert "-clean_file" in output


def env_record_of(lab):
    (run,) = (lab / "runs").glob("Tidyrig_*")
    return (run / "env.txt").read_bytes()


@pytest.mark.parametrize(
    "variables, folder, shown",
    [
        # an environment variable, its name too
        pytest.param(
            {"FOO": "a\udcffb", "BAR\udcfe": "x"}, "lab", [b"\nFOO=a\\xffb\n", b"\nBAR\\xfe=x\n"], id="variable"
        ),
        # the working directory, in the run-time values and in PWD
        pytest.param({}, "d\udcff", [b"\ncwd = ", b"/d\\xff/lab\n"], id="working directory"),
    ],
)
def test_environment_with_a_byte_that_is_not_utf8_is_recorded(tmp_path, variables, folder, shown):
    lab = lab_copy(tmp_path / folder, testbed="testbed.yaml")
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-runinfo_dir", "runs", "-no_mail"]
    proc = run_tool(lab, *args, **variables)
    output = (proc.stdout + proc.stderr).decode("utf-8", "replace")
    assert proc.returncode == 0, output[-3000:]
    assert "UnicodeEncodeError" not in output and "Logging error" not in output
    record = env_record_of(lab)
    record.decode("utf-8")  # UTF-8 text throughout
    for text in shown:
        assert text in record
    assert [path.name for path in (lab / "state").iterdir()]
