"""Secrets the environment record and the records of the command line must
not show: variables whose names say secret in other words than the usual
ones, and the password a URL carries; everything else stays readable."""

import os
import subprocess
import sys

import pytest
import yaml

RUN_TIMEOUT_SEC = 120

VARIABLES = [
    # name, value, whether the value is masked
    pytest.param("DB_PASS", "db-pass-value", True, id="pass"),
    pytest.param("db_passphrase", "a long phrase", True, id="pass in lower case"),
    pytest.param("MYSQL_PWD", "mysql-pwd-value", True, id="pwd as a word"),
    pytest.param("SMTP_AUTH", "smtp-auth-value", True, id="auth"),
    pytest.param("HTTP_AUTHORIZATION", "Basic dXNlcjpwdw==", True, id="authorization"),
    pytest.param("GITHUB_PAT", "ghp-pat-value", True, id="pat as a word"),
    pytest.param("DEPLOY_PRIVATE", "private-value", True, id="private as a word"),
    pytest.param("MY_API_TOKEN", "token-value", True, id="token as before"),
    pytest.param("PATH", "/usr/local/bin:/usr/bin", False, id="PATH"),
    pytest.param("PWD", "/home/carol/lab", False, id="PWD"),
    pytest.param("OLDPWD", "/home/carol", False, id="OLDPWD"),
    pytest.param("PATTERN_DIR", "/srv/patterns", False, id="pat inside a word"),
    pytest.param("GIT_AUTHOR_NAME", "Carol", False, id="author"),
    pytest.param("COMPILER", "gcc", False, id="plain"),
]

URLS = [
    # recorded value, as shown
    pytest.param("postgres://app:pw-in-url@db/app", "postgres://app:******@db/app", id="user and password"),
    pytest.param("redis://:redis-pw@cache:6379/0", "redis://:******@cache:6379/0", id="password alone"),
    pytest.param("http://u:p@ss@proxy:3128", "http://u:******@proxy:3128", id="password holding @"),
    pytest.param("https://carol@example.test/x?a=1", "https://carol@example.test/x?a=1", id="no password"),
    pytest.param("http://host:8080/a@b", "http://host:8080/a@b", id="port and @ in the path"),
    pytest.param("mailto:carol@example.test", "mailto:carol@example.test", id="no URL authority"),
]


def env_txt(driver):
    with open(os.path.join(driver.runinfo_dir, "env.txt"), encoding="utf-8") as fh:
        return fh.read()


@pytest.mark.parametrize("name, value, masked", VARIABLES)
def test_a_variable_is_masked_by_its_name(build, argv, publishing, tmp_path, monkeypatch, name, value, masked):
    monkeypatch.setenv(name, value)
    argv("tidyrig", "-runinfo_dir", str(tmp_path / "r"))
    text = env_txt(build(commandline=True))
    lines = [line for line in text.splitlines() if line.startswith(name + "=")]
    assert lines == ["%s=%s" % (name, "******" if masked else value)]
    assert (value in text) is not masked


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
    for value in list(secrets.values()) + ["hook-pw-4711"]:
        assert value not in env_record and value not in output
    assert "DATABASE_URL=postgres://app:******@db/app\n" in env_record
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
