"""Secrets the environment record and the records of the command line must
not show: variables whose names say secret in other words than the usual
ones, and the password a URL carries; everything else stays readable."""

import os
import subprocess
import sys

import pytest
import yaml
from secret_names import NAMES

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

URLS = [
    # recorded value, as shown
    pytest.param("postgres://app:pw-in-url@db/app", "postgres://app:******@db/app", id="user and password"),
    pytest.param("redis://:redis-pw@cache:6379/0", "redis://:******@cache:6379/0", id="password alone"),
    pytest.param("http://u:p@ss@proxy:3128", "http://u:******@proxy:3128", id="password holding @"),
    pytest.param(
        "postgres://app:Zx9/pq+Wd3@db.example.test/app",
        "postgres://app:******@db.example.test/app",
        id="password holding /",
    ),
    pytest.param("https://u:Zx9?q#f/w@h.test/x", "https://u:******@h.test/x", id="password holding ? #"),
    pytest.param(
        "build:Prx-s3cret-88@proxy.example.test:3128",
        "build:******@proxy.example.test:3128",
        id="proxy form, no scheme",
    ),
    pytest.param("https://carol@example.test/x?a=1", "https://carol@example.test/x?a=1", id="no password"),
    pytest.param("http://host:8080/a@b", "http://host:8080/a@b", id="port and @ in the path"),
    pytest.param("http://[::1]:8080/a@b", "http://[::1]:8080/a@b", id="IPv6 host, port, @ in the path"),
    pytest.param("git@host.example.test:org/repo", "git@host.example.test:org/repo", id="git address"),
    pytest.param("mailto:carol@example.test", "mailto:carol@example.test", id="no URL authority"),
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


@pytest.mark.parametrize("url, shown", URLS)
def test_the_url_rule(url, shown):
    from vantu.tidyrig._core import mask_url_passwords

    assert mask_url_passwords(url) == shown
    assert mask_url_passwords("(%s, '%s')" % (url, url)) == "(%s, '%s')" % (shown, shown)


@pytest.mark.parametrize("url, shown", URLS)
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
