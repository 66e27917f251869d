"""Settings through real `vantu clean` runs, on a clean-only lab and on a
lab with a bring-up: a setting or settings file the run cannot use ends the
run with one error line naming it, its value and its rule, exit status 1 and
the record of any early failure, before any worker starts; a long time limit
cleans as any other."""

import os

import pytest
from driver_helpers import child_env, run_clean_command

RUN_TIMEOUT_SEC = 60

PLUGINS = """
import os

import vantu.tidyrig.topology_broker as broker
from vantu.tidyrig.bases import BaseCleaner, BringUpWorkerBase

# the pause before the teardown lets a real topology settle; this one has
# nothing to settle, and the runs here check no pause
broker.PRE_TEARDOWN_SETTLING_TIME_SEC = 0


def note(text):
    with open(os.environ["LAB_MARKS"], "a") as stream:
        stream.write(text + "\\n")


class Orchestrator(BringUpWorkerBase):
    def __init__(self, *args, **kwargs):
        note("worker server")
        super().__init__(*args, **kwargs)


class Cleaner(BaseCleaner):
    def clean(self, device):
        note("clean worker " + device.name)
"""

CLEANERS = "cleaners:\n  Marks:\n    class: lab_marks.Cleaner\n    devices: [A, B]\ndevices: {A: {}, B: {}}\n"
BRINGUP = "bringup:\n  marks:\n    class: lab_marks.Orchestrator\n"


@pytest.fixture(params=["clean-only", "bring-up"])
def lab(request, tmp_path):
    """A lab whose workers note that they started (`marks`): the clean
    workers, and with a bring-up the worker server process."""
    (tmp_path / "lab_marks.py").write_text(PLUGINS)
    (tmp_path / "testbed.yaml").write_text("testbed:\n  name: tb\ndevices:\n  A: {os: iosxe}\n  B: {os: nxos}\n")
    (tmp_path / "clean.yaml").write_text((BRINGUP if request.param == "bring-up" else "") + CLEANERS)
    (tmp_path / "settings.yaml").write_text("")
    return tmp_path


def run_clean(lab, settings_file=None, *words, **variables):
    """`vantu clean` on the lab with only the given settings; returns the
    exit status and the output."""
    # no VANTU_ variable of this shell's but the given ones
    env_values = {name: None for name in os.environ if name.startswith("VANTU_")}
    env_values.update(LAB_MARKS=str(lab / "marks"), VANTU_SETTINGS_FILE=str(settings_file or lab / "settings.yaml"))
    env_values.update(variables)
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml"]
    args += ["-runinfo_dir", "runs", "-archive_dir", "runs/archive", "-no_mail", "-interactive", "False", *words]
    return run_clean_command(lab, args, timeout=RUN_TIMEOUT_SEC, **env_values)


def marks(lab):
    path = lab / "marks"
    return sorted(path.read_text().splitlines()) if path.exists() else []


SECONDS = "it must be a number of seconds above 0"
WHOLE = "it must be a whole number, 1 or more"
PORT = "it must be a whole number from 1 to 65535"
FROM_FILE = "(settings file '{file}')"


def env_case(variable, value, name, rule):
    line = "Setting %s is %r (environment variable %s): %s" % (name, value, variable, rule)
    return pytest.param({variable: value}, "", line, id="%s=%s" % (variable, value))


def file_case(content, line, case_id):
    return pytest.param({}, content, line, id=case_id)


BAD = [
    env_case("VANTU_CLEAN_TIMEOUT_SEC", "abc", "clean_timeout_sec", SECONDS),
    env_case("VANTU_CLEAN_TIMEOUT_SEC", "-5", "clean_timeout_sec", SECONDS),
    env_case("VANTU_CLEAN_TIMEOUT_SEC", "0", "clean_timeout_sec", SECONDS),
    env_case("VANTU_CLEAN_TIMEOUT_SEC", "nan", "clean_timeout_sec", SECONDS),
    env_case("VANTU_CLEAN_TIMEOUT_SEC", "inf", "clean_timeout_sec", SECONDS),
    env_case("VANTU_CLEAN_MAX_PARALLEL", "eight", "clean_max_parallel", WHOLE),
    env_case("VANTU_CLEAN_MAX_PARALLEL", "1.5", "clean_max_parallel", WHOLE),
    env_case("VANTU_CLEAN_MAX_PARALLEL", "0", "clean_max_parallel", WHOLE),
    env_case("VANTU_SMTP_HOST", "mail host", "smtp_host", "it must be a host name or IP address"),
    env_case("VANTU_SMTP_PORT", "smtp", "smtp_port", PORT),
    env_case("VANTU_SMTP_PORT", "65536", "smtp_port", PORT),
    env_case(
        "VANTU_MAIL_DOMAIN",
        "me@lab.test",
        "mail_domain",
        "it must be a domain name (letters, digits, dots and hyphens)",
    ),
    env_case(
        "VANTU_LOG_ARCHIVE_URL",
        "logs.lab.test",
        "log_archive_url",
        "it must be an http:// or https:// address with a host",
    ),
    file_case(
        "clean_timeout_sec: [60]\n", "Setting clean_timeout_sec is [60] %s: %s" % (FROM_FILE, SECONDS), "timeout-list"
    ),
    file_case(
        "clean_max_parallel: true\n", "Setting clean_max_parallel is True %s: %s" % (FROM_FILE, WHOLE), "parallel-bool"
    ),
    file_case("smtp_port: 25.5\n", "Setting smtp_port is 25.5 %s: %s" % (FROM_FILE, PORT), "port-fraction"),
    file_case(None, "Settings file '{file}' (VANTU_SETTINGS_FILE): no such file", "file-missing"),
    file_case(
        "- clean_timeout_sec\n- 60\n",
        "Settings file '{file}' (VANTU_SETTINGS_FILE): must hold a mapping of setting names to values, not list",
        "file-not-a-mapping",
    ),
    file_case(
        "clean_timeout_sec: [60\n",
        "Settings file '{file}' (VANTU_SETTINGS_FILE): not valid YAML: "
        "expected ',' or ']', but got '<stream end>' (line 2, column 1)",
        "file-broken-yaml",
    ),
    file_case(
        b"mail_domain: lab\xff\n",
        "Settings file '{file}' (VANTU_SETTINGS_FILE): not UTF-8 text (byte 0xff at offset 16)",
        "file-not-utf8",
    ),
    # read while the tool's module loads, too: no traceback there either
    file_case(
        "clean_timeout_sec: " + "[" * 150 + "]" * 150 + "\n",
        "Settings file '{file}' (VANTU_SETTINGS_FILE): nested too deep to be read",
        "file-nested-too-deep",
    ),
]


@pytest.mark.parametrize("variables, content, line", BAD)
def test_bad_setting_ends_the_run_in_one_line(lab, variables, content, line):
    settings = lab / "site.yaml"
    if isinstance(content, bytes):
        settings.write_bytes(content)
    elif content is not None:
        settings.write_text(content)
    line = line.format(file=settings)
    status, output = run_clean(lab, settings, **variables)
    assert status == 1, output[-4000:]
    errors = [text.split("-ERROR: ", 1)[1] for text in output.splitlines() if "-ERROR: " in text]
    assert errors == [line], output[-4000:]
    assert "Traceback" not in output, output[-4000:]
    # nothing was started: no worker server process, no clean worker
    assert marks(lab) == []
    # the run's record, as for any early failure
    (run,) = (lab / "runs").glob("Tidyrig_*")
    assert (run / "env.txt").exists() and line in (run / "Tidyrig.log").read_text()
    assert not (run / "tidyrig_report.yaml").exists()
    assert len(list((lab / "runs" / "archive").glob("*/*.zip"))) == 1


@pytest.mark.parametrize(
    "variables, content",
    [
        # longer than select can wait at once: waited for in slices
        pytest.param({"VANTU_CLEAN_TIMEOUT_SEC": "3000000"}, "", id="variable"),
        pytest.param({}, "clean_timeout_sec: 3000000\nclean_max_parallel: 1\nsmtp_port: 2525\n", id="file"),
        # an empty variable leaves the value to the file
        pytest.param(
            {"VANTU_CLEAN_TIMEOUT_SEC": "", "VANTU_CLEAN_MAX_PARALLEL": ""},
            "clean_timeout_sec: 1e7\n",
            id="empty-variable",
        ),
    ],
)
def test_long_time_limit_cleans(lab, variables, content):
    (lab / "site.yaml").write_text(content)
    status, output = run_clean(lab, lab / "site.yaml", **variables)
    assert status == 0, output[-4000:]
    assert "-ERROR: " not in output, output[-4000:]
    expected = ["clean worker A", "clean worker B"]
    if (lab / "clean.yaml").read_text().startswith("bringup"):
        expected.append("worker server")
    assert marks(lab) == expected
    assert "Clean of device A passed" in output and "Clean of device B passed" in output


def test_help_needs_no_settings(lab):
    status, output = run_clean(lab, lab / "missing.yaml", "-help")
    assert status == 0, output[-4000:]
    assert "-clean_devices" in output and "Traceback" not in output


@pytest.mark.parametrize(
    "variables",
    [
        pytest.param({"VANTU_SETTINGS_FILE": "/nonexistent/site.yaml"}, id="file-missing"),
        pytest.param({"VANTU_MAIL_DOMAIN": "me@lab.test", "VANTU_LOG_ARCHIVE_URL": "logs.lab.test"}, id="bad-values"),
    ],
)
def test_tool_module_loads_whatever_the_settings(fresh, variables):
    # the run's check reports them; the load goes on with the defaults
    code = "from vantu.tidyrig import tidyrig_main as tm; print(tm.DOMAIN, tm.INTERNAL)"
    out = fresh(code, env=child_env(**variables))
    assert out.stdout.split() == ["localhost", "False"]


def test_misspelt_setting_is_named_once_and_the_run_goes_on(lab):
    # without the warning the time limit would be gone unseen
    (lab / "site.yaml").write_text("clean_timout_sec: 3\nsmtp_port: 2525\n")
    status, output = run_clean(lab, lab / "site.yaml")
    assert status == 0, output[-4000:]
    line = (
        "Settings file %r (VANTU_SETTINGS_FILE): clean_timout_sec is no setting the tool reads;"
        " did you mean clean_timeout_sec?" % str(lab / "site.yaml")
    )
    named = [text.split("-WARNING: ", 1)[1] for text in output.splitlines() if "clean_timout_sec" in text]
    assert named == [line], output[-4000:]
    (run,) = (lab / "runs").glob("Tidyrig_*")
    assert (run / "Tidyrig.log").read_text().count(line) == 1
    # before any worker starts
    assert output.index(line) < output.index("Clean of device A passed")
    assert "clean worker A" in marks(lab)
