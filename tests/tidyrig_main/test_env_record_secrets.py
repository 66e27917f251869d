"""Secrets the environment record and the records of the command line must
not show: variables whose names say secret in other words than the usual
ones, private keys under any name, and the secrets URLs and connection
strings carry; everything else stays readable."""

import os
import subprocess
import sys

import pytest
import yaml
from secret_names import NAMES, VALUES
from url_secrets import CONNECTION_STRINGS, URLS

from vantu.tidyrig import tidyrig_main as tm

RUN_TIMEOUT_SEC = 120

WHOLE_VALUES = [
    # name, a value whose every line is secret (each holds "Kq7"), and a
    # readable variable the record lists after it
    pytest.param("DB_PASS", "=Kq7-dbpass-61", "DB_PAST", id="starts with ="),
    pytest.param("MYSQL_PWD", "=Kq7-mysql-62", "MYSQL_PWE", id="pwd starts with ="),
    pytest.param("SMTP_AUTH", "==Kq7-auth-63", "SMTP_AUTI", id="starts with =="),
    pytest.param("GITHUB_PAT", "=ghp_Kq7pat64", "GITHUB_PAU", id="pat starts with ="),
    pytest.param("DB_PASS", "first-Kq7-line\nsecond-Kq7-line", "DB_PAST", id="two lines"),
    pytest.param(
        "DOCKER_AUTH_CONFIG",
        '{\n  "auths": {\n    "registry.example.test": {\n      "auth": "Kq7-docker-auth-65"\n    }\n  }\n}',
        "DOCKER_BUILDKIT",
        id="JSON",
    ),
    pytest.param(
        "PRIVATE_KEY",
        "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADKq7ANBgkqhkiG9w0B\nPATH=Kq7ZmFyYmF6cXV4==\n-----END PRIVATE KEY-----",
        "PROMPT_COLOR",
        id="PEM key, a line like a variable",
    ),
]


def env_txt(driver):
    with open(os.path.join(driver.runinfo_dir, "env.txt"), encoding="utf-8") as fh:
        return fh.read()


def write_env_variables_in_clear(fh):
    """An environment record writer that masks nothing of its own: what the
    record shows is then the run's own masking alone."""
    fh.write("\n[Environment variables]\n")
    for name in sorted(os.environ):
        value = os.environ[name].encode("utf-8", "surrogateescape").decode("utf-8", "replace")
        fh.write("%s=%s\n" % (name, value))


WRITERS = [
    pytest.param(None, id="platform's writer"),
    pytest.param(write_env_variables_in_clear, id="writer that masks nothing"),
]


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("name, masked", NAMES)
def test_a_variable_is_masked_by_its_name(build, argv, publishing, tmp_path, monkeypatch, writer, name, masked):
    value = "value-of-%s-4711" % name
    monkeypatch.setenv(name, value)
    if writer:
        monkeypatch.setattr(tm, "write_env_variables", writer)
    argv("tidyrig", "-runinfo_dir", str(tmp_path / "r"))
    text = env_txt(build(commandline=True))
    lines = [line for line in text.splitlines() if line.startswith(name + "=")]
    assert lines == ["%s=%s" % (name, "******" if masked else value)]
    assert (value in text) is not masked


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("name, value, neighbour", WHOLE_VALUES)
def test_a_secret_variable_loses_its_whole_value(
    build, argv, publishing, tmp_path, monkeypatch, writer, name, value, neighbour
):
    monkeypatch.setenv(name, value)
    monkeypatch.setenv(neighbour, "neighbour-value")
    if writer:
        monkeypatch.setattr(tm, "write_env_variables", writer)
    argv("tidyrig", "-runinfo_dir", str(tmp_path / "r"))
    text = env_txt(build(commandline=True))
    assert "Kq7" not in text
    assert "\n%s=******\n" % name in text
    assert "\n%s=neighbour-value\n" % neighbour in text


@pytest.mark.parametrize("name, masked", NAMES)
def test_an_options_value_is_masked_by_its_name(build, argv, publishing, tmp_path, name, masked):
    argv("tidyrig", "-runinfo_dir", str(tmp_path / "r"), "-" + name, "option-value-4711")
    driver = build(commandline=True)
    shown = "-%s %s" % (name, "******" if masked else "option-value-4711")
    assert shown in driver.cli
    assert ("option-value-4711" in driver.cli + env_txt(driver)) is not masked


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("value, masked", VALUES)
def test_a_private_key_is_masked_whatever_its_name(
    build, argv, publishing, tmp_path, monkeypatch, writer, value, masked
):
    monkeypatch.setenv("ID_RSA", value)
    monkeypatch.setenv("ID_RSB", "neighbour-value")
    if writer:
        monkeypatch.setattr(tm, "write_env_variables", writer)
    argv("tidyrig", "-runinfo_dir", str(tmp_path / "r"), "-identity", value, "-cert=" + value)
    driver = build(commandline=True)
    text = env_txt(driver)
    assert "\nID_RSB=neighbour-value\n" in text
    if masked:
        assert "Kq7" not in text + driver.cli
        assert "\nID_RSA=******\n" in text
        assert "-identity ****** -cert=******" in driver.cli
        assert "'-identity', '******', '-cert=******'" in text
    else:
        assert "\nID_RSA=%s\n" % value in text
        assert "-identity %s -cert=%s" % (value, value) in driver.cli


def test_package_versions_stay_readable(build, argv, publishing, tmp_path, monkeypatch):
    # installed packages whose names look secret are listed with their versions
    for name in ("passlib", "keyring", "google-auth"):
        info = tmp_path / "site" / ("%s-1.2.3.dist-info" % name.replace("-", "_"))
        info.mkdir(parents=True)
        (info / "METADATA").write_text("Metadata-Version: 2.1\nName: %s\nVersion: 1.2.3\n" % name)
    monkeypatch.syspath_prepend(str(tmp_path / "site"))
    argv("tidyrig", "-runinfo_dir", str(tmp_path / "r"))
    lines = env_txt(build(commandline=True)).splitlines()
    for name in ("passlib", "keyring", "google-auth"):
        assert "%s==1.2.3" % name in lines


@pytest.mark.parametrize("url, shown", URLS + CONNECTION_STRINGS)
def test_a_urls_password_is_masked_in_every_recorded_value(build, argv, publishing, tmp_path, monkeypatch, url, shown):
    monkeypatch.setenv("DATABASE_URL", url)
    monkeypatch.setenv("NOTES", "see %s and %s" % (url, url))
    argv("tidyrig", "-runinfo_dir", str(tmp_path / "r"), "-watchpane_callback_url", url)
    driver = build(commandline=True)
    text = env_txt(driver)
    assert "DATABASE_URL=%s\n" % shown in text and "NOTES=see %s and %s\n" % (shown, shown) in text
    assert "'-watchpane_callback_url', '%s'" % shown in text
    assert ("-watchpane_callback_url " + shown) in driver.cli
    if shown != url:
        assert url not in text and url not in driver.cli
    # the value itself is left as given
    assert driver.watchpane_callback_url == url


def test_a_run_records_no_secret_by_these_names(lab, tmp_path):
    url = "https://bot:hook-pw-4711@127.0.0.1:9/notify"
    secrets = {
        "https_proxy": "build:Prx-s3cret-4711@proxy.example.test:3128",
        "DB_PASS": "db-pass-4711",
        "MYSQL_PWD": "mysql-pwd-4711",
        "SMTP_AUTH": "smtp-auth-4711",
        "GITHUB_PAT": "ghp-pat-4711",
        "DATABASE_URL": "postgres://app:db-url-pw-4711@db/app",
        "SSHPASS": "sshpass-4711",
        "SNMP_COMMUNITY": "community-4711",
        "ID_RSA": "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC-4711\n-----END OPENSSH PRIVATE KEY-----\n",
        "STORAGE_CONNECTION": "AccountName=lab;AccountKey=account-key-4711;EndpointSuffix=core.example.test",
        "CI_REPOSITORY": "https://ghp_clone-4711@github.com/org/repo",
        "ARCHIVE_URL": "https://logs.example.test/up?access_token=access-4711&run=7",
    }
    env = dict(os.environ, USER="carol", PWD=str(tmp_path), OLDPWD="/old/place", **secrets)
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path)] + [p for p in sys.path if p])
    command = "import sys; from vantu.cli import main; sys.argv[0] = 'vantu'; sys.exit(main())"
    proc = subprocess.run(
        [
            sys.executable, "-c", command, "clean", "-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml",
            "-runinfo_dir", str(tmp_path / "runs"), "-no_mail", "-no_upload", "-no_archive_subdir",
            "-archive_dir", str(tmp_path / "archive"), "-watchpane_callback_url", url,
        ],
        cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=RUN_TIMEOUT_SEC,
    )  # fmt: skip
    output = proc.stdout.decode(errors="replace")
    assert proc.returncode == 0, output
    [run] = (tmp_path / "runs").iterdir()
    env_record = (run / "env.txt").read_text()
    for name in secrets:
        assert name + "=" in env_record
    for value in list(secrets.values()) + ["hook-pw-4711", "Prx-s3cret-4711"]:
        assert value not in env_record and value not in output
    assert "DATABASE_URL=postgres://app:******@db/app\n" in env_record
    assert "https_proxy=build:******@proxy.example.test:3128\n" in env_record
    assert "\nID_RSA=******\n" in env_record
    assert "STORAGE_CONNECTION=AccountName=lab;AccountKey=******;EndpointSuffix=core.example.test\n" in env_record
    assert "CI_REPOSITORY=https://******@github.com/org/repo\n" in env_record
    assert "ARCHIVE_URL=https://logs.example.test/up?access_token=******&run=7\n" in env_record
    assert "PWD=%s\n" % tmp_path in env_record and "OLDPWD=/old/place\n" in env_record
    assert "PATH=%s\n" % env["PATH"] in env_record
    # the command line's records: the log line (on the screen: it comes
    # before the task log), the report, the argument list
    shown = "https://bot:******@127.0.0.1:9/notify"
    assert "Command line : [" in output and "'-watchpane_callback_url', '%s'" % shown in output
    assert "hook-pw-4711" not in (run / "Tidyrig.log").read_text()
    report = yaml.safe_load((run / "tidyrig_report.yaml").read_text())
    assert "-watchpane_callback_url " + shown in report["info"]["cli"]
    assert "'-watchpane_callback_url', '%s'" % shown in env_record
