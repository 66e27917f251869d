"""Stand-ins that publishing talks to: the mail class, the log-archive
uploader and the log viewer command."""

import subprocess
import sys

import pytest


def test_mail_goes_to_the_configured_server_with_crlf_lines(monkeypatch, tmp_path):
    from aiosmtpd.controller import Controller
    from peers import free_port
    from tidyrig_main.publishing.publishing_peers import Mailbox

    from vantu.utils.email import EmailMsg

    mailbox = Mailbox()
    controller = Controller(mailbox, hostname="127.0.0.1", port=free_port(), ready_timeout=10)
    controller.start()
    try:
        settings = tmp_path / "settings.yaml"
        settings.write_text("smtp_host: 127.0.0.1\nsmtp_port: %d\n" % controller.port)
        monkeypatch.setenv("VANTU_SETTINGS_FILE", str(settings))
        monkeypatch.delenv("VANTU_SMTP_HOST", raising=False)
        monkeypatch.delenv("VANTU_SMTP_PORT", raising=False)
        EmailMsg("a@x", "b@x, c@x", "S", "Subject: S\r\n\r\nline one\nline two é").send()
    finally:
        controller.stop()
    [mail] = mailbox.messages
    assert mail["to"] == ["b@x", "c@x"]
    assert mail["data"].endswith("line one\r\nline two é") or mail["data"].endswith("line one\r\nline two é\r\n")


def test_uploader_refuses_a_missing_archive():
    from vantu.zarvik.uploadarkive import upload_via_rest

    with pytest.raises(ValueError, match="no archive to upload"):
        upload_via_rest(None)


@pytest.mark.parametrize(
    "args, status, text",
    [
        (["/nonexistent/dir"], 2, "no such directory"),
        ([".", "--port", "x"], 2, "not a port number"),
        ([".", "--port", "65536"], 2, "not a port number"),
        ([".", "--port", "-1"], 2, "not a port number"),
    ],
)
def test_viewer_refuses_bad_arguments(args, status, text):
    proc = subprocess.run([sys.executable, "-m", "vantu.logs.view", *args], capture_output=True, text=True, timeout=30)
    assert proc.returncode == status
    assert text in proc.stderr


def test_uploader_needs_a_configured_service(monkeypatch, tmp_path):
    from vantu.zarvik.uploadarkive import upload_via_rest

    monkeypatch.delenv("VANTU_LOG_ARCHIVE_URL", raising=False)
    (tmp_path / "settings.yaml").write_text("mail_domain: lab.test\n")
    monkeypatch.setenv("VANTU_SETTINGS_FILE", str(tmp_path / "settings.yaml"))
    archive = tmp_path / "a.zip"
    archive.write_bytes(b"PK")
    with pytest.raises(ValueError, match="no log-archive service is configured"):
        upload_via_rest(str(archive))
