"""The one table of names for the rule that says which names hold secrets
(the core's `looks_secret`): every place that masks by name is tested
against it (option values, testbed data, env.txt, the platform's record
writer)."""

import pytest

# name, whether its value is masked
NAMES = [
    pytest.param("DB_PASS", True, id="DB_PASS"),
    pytest.param("PASSWORD", True, id="PASSWORD"),
    pytest.param("MYSQL_PWD", True, id="MYSQL_PWD"),
    pytest.param("SMTP_AUTH", True, id="SMTP_AUTH"),
    pytest.param("GITHUB_PAT", True, id="GITHUB_PAT"),
    pytest.param("PRIVATE_KEY_FILE", True, id="PRIVATE_KEY_FILE"),
    pytest.param("OAUTH_TOKEN", True, id="OAUTH_TOKEN"),
    pytest.param("apiKey", True, id="apiKey"),
    pytest.param("db_pass", True, id="db_pass"),
    pytest.param("smtp-auth", True, id="smtp-auth"),
    pytest.param("vault.secret", True, id="vault.secret"),
    pytest.param("db_passphrase", True, id="db_passphrase"),
    pytest.param("HTTP_AUTHORIZATION", True, id="HTTP_AUTHORIZATION"),
    pytest.param("clientSecretValue", True, id="clientSecretValue"),
    pytest.param("AWS_ACCESS_KEYS", True, id="AWS_ACCESS_KEYS"),
    pytest.param("DOCKER_AUTH_CONFIG", True, id="DOCKER_AUTH_CONFIG"),
    pytest.param("PWD", False, id="PWD"),
    pytest.param("OLDPWD", False, id="OLDPWD"),
    pytest.param("PATH", False, id="PATH"),
    pytest.param("PATH_INFO", False, id="PATH_INFO"),
    pytest.param("PATTERN_DIR", False, id="PATTERN_DIR"),
    pytest.param("GIT_AUTHOR_NAME", False, id="GIT_AUTHOR_NAME"),
    pytest.param("COMPASS_DIR", False, id="COMPASS_DIR"),
    pytest.param("BYPASS", False, id="BYPASS"),
    pytest.param("KEYBOARD_LAYOUT", False, id="KEYBOARD_LAYOUT"),
    pytest.param("XAUTHORITY", False, id="XAUTHORITY"),
    pytest.param("COMPILER", False, id="COMPILER"),
]
