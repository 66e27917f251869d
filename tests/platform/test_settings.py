"""The settings stand-in: where a value comes from, what an empty one means,
and the check of each known setting and of the settings file, whose error is
one line naming the setting (or the file), the value and the rule."""

import os
from pathlib import Path

import pytest

from vantu import settings
from vantu.settings import SettingError, check_settings, get_setting


@pytest.fixture
def site(monkeypatch, tmp_path):
    """`site(file_content, **variables)`: only these settings are set; the
    file is tmp_path/site.yaml (none: no such file)."""
    for name in list(os.environ):
        if name.startswith("VANTU_"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("HOME", str(tmp_path))
    path = tmp_path / "site.yaml"

    def set_site(content="", **variables):
        if isinstance(content, bytes):
            path.write_bytes(content)
        elif content is not None:
            path.write_text(content)
        monkeypatch.setenv("VANTU_SETTINGS_FILE", str(path))
        for name, value in variables.items():
            monkeypatch.setenv(name, value)
        return str(path)

    return set_site


def value_case(case_id, content, variables, name, default, value):
    return pytest.param(content, variables, name, default, value, id=case_id)


@pytest.mark.parametrize(
    "content, variables, name, default, value",
    [
        # each known setting comes back as what it stands for
        value_case("timeout-text", "", {"VANTU_CLEAN_TIMEOUT_SEC": "1.5"}, "clean_timeout_sec", None, 1.5),
        value_case("timeout-long", "", {"VANTU_CLEAN_TIMEOUT_SEC": " 3000000 "}, "clean_timeout_sec", None, 3e6),
        value_case("timeout-file", "clean_timeout_sec: 600\n", {}, "clean_timeout_sec", None, 600.0),
        value_case("parallel-text", "", {"VANTU_CLEAN_MAX_PARALLEL": "8"}, "clean_max_parallel", 2000, 8),
        value_case("parallel-file", "clean_max_parallel: 1\n", {}, "clean_max_parallel", 2000, 1),
        value_case("port-text", "", {"VANTU_SMTP_PORT": "2525"}, "smtp_port", 25, 2525),
        value_case("host-file", "smtp_host: 127.0.0.1\n", {}, "smtp_host", "localhost", "127.0.0.1"),
        value_case("host-v6", "", {"VANTU_SMTP_HOST": "::1"}, "smtp_host", "localhost", "::1"),
        value_case(
            "domain", "", {"VANTU_MAIL_DOMAIN": "mail.lab-1.test"}, "mail_domain", "localhost", "mail.lab-1.test"
        ),
        value_case(
            "url",
            "",
            {"VANTU_LOG_ARCHIVE_URL": "https://logs.test:8443/up"},
            "log_archive_url",
            None,
            "https://logs.test:8443/up",
        ),
        # unset: the caller's default
        value_case("timeout-unset", "", {}, "clean_timeout_sec", None, None),
        value_case("parallel-unset", "", {}, "clean_max_parallel", 2000, 2000),
        # the environment beats the file
        value_case("environment-first", "smtp_port: 2525\n", {"VANTU_SMTP_PORT": "587"}, "smtp_port", 25, 587),
        # an empty variable counts as unset: the file, then the default
        value_case("empty-variable-file", "smtp_port: 2525\n", {"VANTU_SMTP_PORT": ""}, "smtp_port", 25, 2525),
        value_case("empty-variable", "", {"VANTU_CLEAN_TIMEOUT_SEC": ""}, "clean_timeout_sec", None, None),
        # an empty value in the file gives the default
        value_case("file-null", "clean_timeout_sec:\n", {}, "clean_timeout_sec", None, None),
        value_case("file-empty-url", 'log_archive_url: ""\n', {}, "log_archive_url", None, None),
        value_case("file-empty-host", 'smtp_host: ""\n', {}, "smtp_host", "localhost", "localhost"),
        # blanks around a value are dropped, for every setting; a value of
        # blanks alone is empty
        value_case("parallel-blanks", "", {"VANTU_CLEAN_MAX_PARALLEL": " 2 "}, "clean_max_parallel", 2000, 2),
        value_case("host-blanks", "", {"VANTU_SMTP_HOST": " mail.test\t"}, "smtp_host", "localhost", "mail.test"),
        value_case("domain-blanks-file", "mail_domain: ' lab.test '\n", {}, "mail_domain", "localhost", "lab.test"),
        value_case("timeout-blanks-only", "", {"VANTU_CLEAN_TIMEOUT_SEC": " "}, "clean_timeout_sec", None, None),
        value_case("blank-variable-file", "smtp_port: 2525\n", {"VANTU_SMTP_PORT": "  "}, "smtp_port", 25, 2525),
        value_case("file-blanks-only", "smtp_host: '  '\n", {}, "smtp_host", "localhost", "localhost"),
        value_case("timeout-fraction", "", {"VANTU_CLEAN_TIMEOUT_SEC": ".5"}, "clean_timeout_sec", None, 0.5),
        value_case("timeout-exponent", "clean_timeout_sec: 1e3\n", {}, "clean_timeout_sec", None, 1000.0),
        # a name the package does not know is given as it is
        value_case("unknown-file", "other: [1, 2]\n", {}, "other", None, [1, 2]),
        value_case("unknown-variable", "", {"VANTU_OTHER": " x "}, "other", None, " x "),
    ],
)
def test_values(site, content, variables, name, default, value):
    site(content, **variables)
    assert get_setting(name, default) == value


@pytest.mark.parametrize(
    "content, variables, name, line",
    [
        (
            "",
            {"VANTU_CLEAN_TIMEOUT_SEC": "1e999"},
            "clean_timeout_sec",
            "Setting clean_timeout_sec is '1e999' (environment variable VANTU_CLEAN_TIMEOUT_SEC): "
            "it must be a number of seconds above 0",
        ),
        (
            "clean_timeout_sec: %d\n" % 10**400,
            {},
            "clean_timeout_sec",
            "Setting clean_timeout_sec is %d (settings file '{file}'): it must be a number of seconds above 0"
            % 10**400,
        ),
        (
            "clean_timeout_sec: .nan\n",
            {},
            "clean_timeout_sec",
            "Setting clean_timeout_sec is nan (settings file '{file}'): it must be a number of seconds above 0",
        ),
        (
            "",
            {"VANTU_CLEAN_MAX_PARALLEL": "-3"},
            "clean_max_parallel",
            "Setting clean_max_parallel is '-3' (environment variable VANTU_CLEAN_MAX_PARALLEL): "
            "it must be a whole number, 1 or more",
        ),
        (
            "clean_max_parallel: 2.0\n",
            {},
            "clean_max_parallel",
            "Setting clean_max_parallel is 2.0 (settings file '{file}'): it must be a whole number, 1 or more",
        ),
        # whole numbers are decimal digits alone; seconds may add a decimal
        # point and an exponent
        *[
            (
                "",
                {"VANTU_CLEAN_MAX_PARALLEL": text},
                "clean_max_parallel",
                "Setting clean_max_parallel is %r (environment variable VANTU_CLEAN_MAX_PARALLEL): "
                "it must be a whole number, 1 or more" % text,
            )
            for text in ("1_0", "+2", "\u0663", "2 2", "0x10")
        ],
        *[
            (
                "",
                {"VANTU_CLEAN_TIMEOUT_SEC": text},
                "clean_timeout_sec",
                "Setting clean_timeout_sec is %r (environment variable VANTU_CLEAN_TIMEOUT_SEC): "
                "it must be a number of seconds above 0" % text,
            )
            for text in ("1_0", "+5", "-5", "\u0663", "1.5.2", ".", "1e", "0x10")
        ],
        (
            "smtp_port: ' 2_5'\n",
            {},
            "smtp_port",
            "Setting smtp_port is ' 2_5' (settings file '{file}'): it must be a whole number from 1 to 65535",
        ),
        (
            "",
            {"VANTU_SMTP_PORT": "0"},
            "smtp_port",
            "Setting smtp_port is '0' (environment variable VANTU_SMTP_PORT): "
            "it must be a whole number from 1 to 65535",
        ),
        (
            "smtp_host: 10\n",
            {},
            "smtp_host",
            "Setting smtp_host is 10 (settings file '{file}'): it must be a host name or IP address",
        ),
        (
            "",
            {"VANTU_MAIL_DOMAIN": "lab\ntest"},
            "mail_domain",
            "Setting mail_domain is 'lab\\ntest' (environment variable VANTU_MAIL_DOMAIN): "
            "it must be a domain name (letters, digits, dots and hyphens)",
        ),
        *[
            (
                "",
                {"VANTU_LOG_ARCHIVE_URL": url},
                "log_archive_url",
                "Setting log_archive_url is %r (environment variable VANTU_LOG_ARCHIVE_URL): "
                "it must be an http:// or https:// address with a host" % url,
            )
            for url in ("ftp://logs.test/", "http://", "http://logs.test:port/", "http://[::1/", "http://logs test/")
        ],
    ],
)
def test_bad_values(site, content, variables, name, line):
    path = site(content, **variables)
    with pytest.raises(SettingError) as caught:
        get_setting(name)
    assert str(caught.value) == line.format(file=path)
    with pytest.raises(SettingError) as caught:
        check_settings()
    assert str(caught.value) == line.format(file=path)


@pytest.mark.parametrize(
    "content, problem",
    [
        (None, "no such file"),
        ("- smtp_port\n- 25\n", "must hold a mapping of setting names to values, not list"),
        ("just text\n", "must hold a mapping of setting names to values, not str"),
        ("smtp_port: [25\n", "not valid YAML: expected ',' or ']', but got '<stream end>' (line 2, column 1)"),
        ("smtp_port: 25\n\tsmtp_host: x\n", "not valid YAML: found character '\\t' that cannot start any token"),
        ("when: 2024-13-45\n", "not valid YAML: month must be in 1..12"),
        (b"smtp_host: x\nmail_domain: \xfflab\n", "not UTF-8 text (byte 0xff at offset 26)"),
        ("smtp_port: " + "[" * 2000 + "]" * 2000 + "\n", "nested too deep to be read"),
        # deep for a message to show, however the parser builds it
        ("plugin_option: " + "[" * 150 + "]" * 150 + "\n", "nested too deep to be read"),
        ("plugin_option: &loop [*loop]\n", "nested too deep to be read"),
    ],
)
def test_settings_file_problems(site, content, problem):
    # every known setting in the environment: the file is still checked
    path = site(content, VANTU_SMTP_PORT="25")
    line = "Settings file %r (VANTU_SETTINGS_FILE): %s" % (path, problem)
    with pytest.raises(SettingError) as caught:
        check_settings()
    assert str(caught.value).startswith(line) and "\n" not in str(caught.value)
    with pytest.raises(SettingError) as caught:
        get_setting("mail_domain")
    assert str(caught.value).startswith(line)


def test_settings_nested_as_deep_as_allowed_are_read(site):
    # the file's mapping is the first level
    site("plugin_option: " + "[" * 99 + "1" + "]" * 99 + "\n")
    check_settings()
    value = get_setting("plugin_option")
    for _ in range(99):
        (value,) = value
    assert value == 1


def test_settings_file_that_is_a_directory(site, tmp_path):
    site(None)
    os.mkdir(tmp_path / "site.yaml")
    with pytest.raises(SettingError, match=r"^Settings file '.*site\.yaml' \(VANTU_SETTINGS_FILE\): cannot be read: "):
        check_settings()


def test_default_settings_file(site, monkeypatch, tmp_path):
    site()
    monkeypatch.setenv("VANTU_SETTINGS_FILE", "")
    assert settings.settings_file() is None and get_setting("smtp_port", 25) == 25
    (tmp_path / ".vantu").mkdir()
    (tmp_path / ".vantu" / "settings.yaml").write_text("smtp_port: [\n")
    path = os.path.join(str(tmp_path), ".vantu", "settings.yaml")
    with pytest.raises(SettingError) as caught:
        check_settings()
    assert str(caught.value).startswith("Settings file %r: not valid YAML: " % path)


def test_first_bad_setting_is_named(site):
    site("clean_timeout_sec: 60\n", VANTU_CLEAN_MAX_PARALLEL="many", VANTU_SMTP_PORT="none")
    with pytest.raises(SettingError, match="^Setting clean_max_parallel is 'many' "):
        check_settings()


def test_good_settings_pass_the_check(site):
    site("clean_timeout_sec: 3000000\nclean_max_parallel: 4\nother: [x]\n", VANTU_SMTP_PORT="2525")
    check_settings()


@pytest.mark.parametrize(
    "content, variables, named",
    [
        (
            "clean_timout_sec: 3\n",
            {},
            ["clean_timout_sec is no setting the tool reads; did you mean clean_timeout_sec?"],
        ),
        # one warning each, in the file's order; a key far from any setting
        # gets no guess
        (
            "smtp_prot: 2525\ncolour: blue\nsmtp_host: mail\n",
            {},
            [
                "smtp_prot is no setting the tool reads; did you mean smtp_port?",
                "colour is no setting the tool reads",
            ],
        ),
        # the variable's spelling in the file: the setting's name is lower case
        (
            "CLEAN_MAX_PARALLEL: 4\n",
            {},
            ["CLEAN_MAX_PARALLEL is no setting the tool reads; did you mean clean_max_parallel?"],
        ),
        ("1: x\n", {}, ["1 is no setting the tool reads"]),
        # the misspelt key is named even where the environment sets the setting
        (
            "clean_timeout: 3\n",
            {"VANTU_CLEAN_TIMEOUT_SEC": "5"},
            ["clean_timeout is no setting the tool reads; did you mean clean_timeout_sec?"],
        ),
        ("clean_timeout_sec: 3\nsmtp_port: 25\n", {}, []),
        ("", {}, []),
        (None, {}, None),
    ],
    ids=["misspelt", "two-keys", "upper-case", "not-a-text", "beside-the-variable", "known", "empty", "no-file"],
)
def test_key_that_is_no_setting_is_named(site, caplog, monkeypatch, content, variables, named):
    settings_path = site(content, **variables)
    if content is None:
        monkeypatch.delenv("VANTU_SETTINGS_FILE")  # no settings file at all
    with caplog.at_level("WARNING", logger="vantu.settings"):
        check_settings()
    expected = ["Settings file %r (VANTU_SETTINGS_FILE): %s" % (settings_path, text) for text in named or []]
    assert [record.getMessage() for record in caplog.records if record.name == "vantu.settings"] == expected
    assert all(record.levelname == "WARNING" for record in caplog.records)


def test_key_that_is_no_setting_is_named_before_a_bad_value(site, caplog):
    path = site("smtp_prot: 2525\nsmtp_port: many\n")
    with caplog.at_level("WARNING", logger="vantu.settings"):
        with pytest.raises(SettingError, match="^Setting smtp_port is 'many' "):
            check_settings()
    assert [record.getMessage() for record in caplog.records] == [
        "Settings file %r (VANTU_SETTINGS_FILE): smtp_prot is no setting the tool reads; did you mean smtp_port?" % path
    ]


def test_readme_states_each_rule():
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    rows = {}
    for line in readme.splitlines():
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        if line.startswith("| `") and len(cells) == 5 and cells[1].startswith("`VANTU_"):
            rows[cells[0].strip("`")] = cells
    assert sorted(rows) == sorted(settings.KNOWN)
    for name, (_, rule) in settings.KNOWN.items():
        assert rows[name][1] == "`VANTU_%s`" % name.upper() and rows[name][2] == rule
