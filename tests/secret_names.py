"""The one table of names for the rule that says which names hold secrets
(the core's `looks_secret`), and the one table of values that are secrets
whatever their name (`holds_private_key`): every place that masks by name
is tested against them (option values, testbed data, env.txt, the
platform's record writer)."""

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
    # "pass" inside a word (sshpass -e reads SSHPASS)
    pytest.param("SSHPASS", True, id="SSHPASS"),
    pytest.param("DBPASS", True, id="DBPASS"),
    pytest.param("ROOTPASS", True, id="ROOTPASS"),
    pytest.param("ADMINPASS", True, id="ADMINPASS"),
    pytest.param("SUDOPASS", True, id="SUDOPASS"),
    pytest.param("ENABLEPASS", True, id="ENABLEPASS"),
    pytest.param("SNMP_AUTHPASS", True, id="SNMP_AUTHPASS"),
    pytest.param("PASSCODE", True, id="PASSCODE"),
    # masked too: a plain value masked costs nothing
    pytest.param("COMPASS_DIR", True, id="COMPASS_DIR"),
    pytest.param("BYPASS", True, id="BYPASS"),
    # the other words network labs and CI keep secrets in
    pytest.param("ADMIN_PW", True, id="ADMIN_PW"),
    pytest.param("LDAP_BIND_PW", True, id="LDAP_BIND_PW"),
    pytest.param("enable_pw", True, id="enable_pw"),
    pytest.param("SNMP_COMMUNITY", True, id="SNMP_COMMUNITY"),
    pytest.param("snmp_community", True, id="snmp_community"),
    pytest.param("IPSEC_PSK", True, id="IPSEC_PSK"),
    pytest.param("CI_JOB_JWT", True, id="CI_JOB_JWT"),
    pytest.param("STORAGE_SIG", True, id="STORAGE_SIG"),
    pytest.param("webhookSignature", True, id="webhookSignature"),
    # a webhook's URL lets whoever holds it post
    pytest.param("SLACK_WEBHOOK_URL", True, id="SLACK_WEBHOOK_URL"),
    pytest.param("TEAMS_WEBHOOK_URL", True, id="TEAMS_WEBHOOK_URL"),
    pytest.param("DISCORD_WEBHOOK_URL", True, id="DISCORD_WEBHOOK_URL"),
    pytest.param("slackWebhookUrl", True, id="slackWebhookUrl"),
    pytest.param("PWD", False, id="PWD"),
    pytest.param("OLDPWD", False, id="OLDPWD"),
    pytest.param("PATH", False, id="PATH"),
    pytest.param("PATH_INFO", False, id="PATH_INFO"),
    pytest.param("PATTERN_DIR", False, id="PATTERN_DIR"),
    pytest.param("GIT_AUTHOR_NAME", False, id="GIT_AUTHOR_NAME"),
    pytest.param("KEYBOARD_LAYOUT", False, id="KEYBOARD_LAYOUT"),
    pytest.param("HOME", False, id="HOME"),
    pytest.param("USER", False, id="USER"),
    pytest.param("LANG", False, id="LANG"),
    pytest.param("TERM", False, id="TERM"),
    pytest.param("XAUTHORITY", False, id="XAUTHORITY"),
    pytest.param("COMPILER", False, id="COMPILER"),
    pytest.param("SIGNAL_LEVEL", False, id="SIGNAL_LEVEL"),
    pytest.param("CI_PIPELINE_URL", False, id="CI_PIPELINE_URL"),
    pytest.param("GIT_HOOKS_PATH", False, id="GIT_HOOKS_PATH"),
    pytest.param("HOOK_URL", False, id="HOOK_URL"),
]

RSA_KEY = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAKq7x0yz\nKq7bm9ncmFk\n-----END RSA PRIVATE KEY-----\n"
SERVICE_ACCOUNT = (
    '{"type": "service_account", "project_id": "lab", "private_key": '
    '"-----BEGIN PRIVATE KEY-----\\nMIIEvQIBADKq7ANBgkq\\n-----END PRIVATE KEY-----\\n", '
    '"client_email": "ci@lab.example.test"}'
)
CERTIFICATE = "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIE\n-----END CERTIFICATE-----"

# a value (each secret one holds "Kq7"), whether it is masked under any name
VALUES = [
    pytest.param(RSA_KEY, True, id="PEM key"),
    pytest.param(SERVICE_ACCOUNT, True, id="JSON key, escaped line breaks"),
    pytest.param(
        '{\n  "type": "service_account",\n  "private_key": "-----BEGIN PRIVATE KEY-----\\nMIIEvQKq7\\n'
        '-----END PRIVATE KEY-----\\n"\n}',
        True,
        id="JSON key over lines, not on the first",
    ),
    pytest.param(
        "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1Kq7\n-----END OPENSSH PRIVATE KEY-----", True, id="OpenSSH key"
    ),
    pytest.param("-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHzBJBgkqKq7\n", True, id="encrypted key, no end"),
    pytest.param(CERTIFICATE, False, id="certificate"),
    pytest.param("-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0C\n-----END PUBLIC KEY-----", False, id="public key"),
    pytest.param("the PRIVATE KEY goes to ~/.ssh", False, id="words alone"),
]
