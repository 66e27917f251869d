"""The report mails, sent to a real SMTP server on 127.0.0.1."""

import logging
import subprocess

import pytest
from driver_helpers import run_clean_command
from publishing_peers import NO_GOODBYE

import vantu.utils.email
from vantu.log.utils import banner
from vantu.tidyrig import tidyrig_main

LINK = "http://arkive.local/view/9"
FAILURE = "Traceback (most recent call last):\nRuntimeError: launch failed"
SUMMARY = "1: R1.clean ...... PASSED"
DETAILS = "1: R1\n`-- clean: PASSED"


class Answer:
    """A log-archive answer: its truth value is its `ok`."""

    def __init__(self, ok=True, body=None, error=None):
        self.ok = ok
        self.status_code = 200 if ok else 503
        self._body = body if body is not None else {"log_viewer_link": LINK}
        self._error = error

    def __bool__(self):
        return self.ok

    def json(self):
        if self._error:
            raise self._error
        return self._body


def pieces(*names):
    table = {
        "link": [banner("Arkive URL"), LINK],
        "failed": [banner("Arkive URL"), "Failed to upload Arkive log"],
        "failure": [banner("!!! Plugin Exceptions !!!"), FAILURE],
        "summary": [banner("Task Result Summary"), SUMMARY],
        "details": [banner("Task Result Details"), DETAILS],
        "preamble": [tidyrig_main.ERROR_BODY],
    }
    out = []
    for name in names:
        out.extend(table[name])
    return "\n\n".join(out)


@pytest.fixture
def user(monkeypatch):
    monkeypatch.setenv("LOGNAME", "alice")
    monkeypatch.setattr(tidyrig_main.sys, "argv", ["/usr/local/bin/vantu", "clean"])
    return "alice@%s" % tidyrig_main.DOMAIN


def received(mailbox):
    """The one mail received: (envelope from, to, its From/To/Subject header
    lines, message text)."""
    assert len(mailbox.messages) == 1
    mail = mailbox.messages[0]
    message = mail["message"]
    head = ["%s: %s" % (name, message[name]) for name in ("From", "To", "Subject")]
    return mail["from"], mail["to"], head, message.get_content().replace("\r\n", "\n")


@pytest.mark.parametrize(
    "no_upload, crashed, msg, resp, subject, sections",
    [
        (True, False, "", None, "vantu Report", ["summary", "details"]),
        (True, False, None, Answer(), "vantu Report", ["summary", "details"]),
        (True, False, FAILURE, Answer(), "vantu Report -- Error", ["failure", "summary", "details"]),
        (False, False, "", Answer(), "vantu Report", ["link", "summary", "details"]),
        (False, False, FAILURE, None, "vantu Report -- Error", ["failed", "failure", "summary", "details"]),
        (False, False, "", None, "vantu Report", ["failed", "summary", "details"]),
        (False, False, "", Answer(ok=False), "vantu Report", ["failed", "summary", "details"]),
        (False, False, FAILURE, Answer(), "vantu Report -- Error", ["link", "failure", "summary", "details"]),
        (False, True, FAILURE, None, "vantu Report -- Error", ["preamble", "failed", "failure", "summary", "details"]),
        (
            False,
            True,
            FAILURE,
            Answer(),
            "vantu Report -- Error",
            ["preamble", "link", "failure", "summary", "details"],
        ),
        (True, True, FAILURE, None, "vantu Report -- Error", ["preamble", "failure", "summary", "details"]),
    ],
)
def test_report_variants(make_driver, smtp_server, user, no_upload, crashed, msg, resp, subject, sections):
    driver = make_driver(no_upload=no_upload, crashed=crashed, task_summary=SUMMARY, task_details=DETAILS)
    assert driver.send_detailed_clean_email_report_to_user(resp, msg) is None
    sender, to, head, text = received(smtp_server)
    assert (sender, to) == (user, [user])
    assert head == ["From: " + user, "To: " + user, "Subject: " + subject]
    assert text.rstrip("\n") == pieces(*sections).rstrip("\n")


def test_keywords_and_unreadable_link(make_driver, smtp_server, user):
    driver = make_driver(task_summary=SUMMARY, task_details=DETAILS)
    driver.send_detailed_clean_email_report_to_user(msg="", resp=Answer(error=ValueError("not JSON")))
    text = received(smtp_server)[3]
    assert text.startswith(
        banner("Arkive URL") + "\n\nUploaded; no log viewer link was read from the log archive's answer.\n\n"
    )


def test_missing_texts_get_placeholders_and_the_mail_is_sent(make_driver, smtp_server, user):
    # A failed bring-up: no clean ran, so there are no report texts; the
    # answer carries no link.
    driver = make_driver()
    driver.send_detailed_clean_email_report_to_user(Answer(body={}), "")
    text = received(smtp_server)[3]
    assert "None" not in text
    parts = text.split("\n\n")
    assert parts[0] == banner("Arkive URL") and parts[1].startswith("Uploaded; no log viewer link")
    assert parts[2] == banner("Task Result Summary") and parts[3].startswith("Not available")
    assert parts[4] == banner("Task Result Details") and parts[5].startswith("Not available")


def test_subject_uses_the_last_part_of_the_command(make_driver, smtp_server, user, monkeypatch):
    monkeypatch.setattr(tidyrig_main.sys, "argv", ["./bin/tidyrig", "-clean_file", "c.yaml"])
    make_driver(no_upload=True).send_detailed_clean_email_report_to_user(None, FAILURE)
    assert received(smtp_server)[2][2] == "Subject: tidyrig Report -- Error"


def test_send_failure_reaches_the_caller(make_driver, monkeypatch, refused_url):
    monkeypatch.setenv("VANTU_SMTP_HOST", "127.0.0.1")
    monkeypatch.setenv("VANTU_SMTP_PORT", refused_url.rsplit(":", 1)[1].split("/")[0])
    with pytest.raises(ConnectionRefusedError):
        make_driver().send_detailed_clean_email_report_to_user(None, "")


# The server's answer to the goodbye, once it has accepted the mail: the
# mail is sent whatever it is, and the goodbye waits a bounded time.
@pytest.mark.parametrize(
    "goodbye, debug",
    [
        ("221 Bye", []),
        ("451 Try again later", ["The mail server answered the goodbye with 451 b'Try again later'"]),
        (NO_GOODBYE, ["The mail server did not answer the goodbye in time"]),
    ],
    ids=["221", "451", "no-answer"],
)
def test_a_mail_the_server_accepted_is_sent_whatever_its_goodbye(
    make_driver, smtp_servers, user, monkeypatch, caplog, goodbye, debug
):
    monkeypatch.setattr(vantu.utils.email, "QUIT_TIMEOUT_SEC", 0.2, raising=False)
    mailbox = smtp_servers(goodbye)
    with caplog.at_level(logging.DEBUG):
        assert make_driver().send_detailed_clean_email_report_to_user(None, FAILURE) is None
    assert len(mailbox.messages) == 1
    ours = [(r.levelno, r.getMessage()) for r in caplog.records if r.name.startswith("vantu.")]
    assert ours == [(logging.DEBUG, line) for line in debug]


def test_early_failure_mail(smtp_server, user):
    assert tidyrig_main.send_email_to_user("parsing failed\nsecond line") is None
    sender, to, head, text = received(smtp_server)
    assert head == ["From: " + user, "To: " + user, "Subject: vantu Report -- Error"]
    assert text.rstrip("\n") == "parsing failed\nsecond line"


def test_tokens_never_reach_a_mail(make_driver, smtp_server, user, monkeypatch):
    postback, viewer = "pb-token-0123456789", "wp-token-abcdefghij"
    monkeypatch.setattr(
        tidyrig_main.sys,
        "argv",
        ["vantu", "clean", "-result_postback_token", "Bearer", postback, "--watchpane-callback-token=" + viewer],
    )
    leak = "error: bad option -result_postback_token Bearer %s with %s" % (postback, viewer)
    tidyrig_main.send_email_to_user(leak)
    driver = make_driver(result_postback_token="Bearer " + postback, task_summary=leak, task_details=leak)
    driver.send_detailed_clean_email_report_to_user(Answer(body={"log_viewer_link": postback}), leak)
    assert len(smtp_server.messages) == 2
    for mail in smtp_server.messages:
        assert postback not in mail["data"] and viewer not in mail["data"]
        assert "******" in mail["data"]


def test_a_long_token_word_is_masked_on_its_own_a_short_one_is_not(smtp_server, monkeypatch):
    monkeypatch.setattr(tidyrig_main.sys, "argv", ["vantu", "clean", "-result_postback_token", "Bearer", "k3y9-s3cr3t"])
    tidyrig_main.send_email_to_user("Bearer realm: rejected key k3y9-s3cr3t")
    assert "Bearer realm: rejected key ******" in smtp_server.messages[0]["data"]


@pytest.mark.parametrize(
    "variables, to",
    [
        ({"LOGNAME": "bob", "USER": "alice"}, "bob"),
        ({"LOGNAME": None, "USER": "alice"}, "alice"),
        ({"LOGNAME": None, "USER": None, "LNAME": None, "USERNAME": "dave"}, "dave"),
    ],
    ids=["LOGNAME-first", "USER", "USERNAME"],
)
def test_the_mail_goes_to_the_login_name(smtp_server, monkeypatch, variables, to):
    """The one rule for the invoking user, as the run's records name it."""
    for name, value in variables.items():
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    tidyrig_main.send_email_to_user("x")
    assert smtp_server.messages[0]["from"] == "%s@%s" % (to, tidyrig_main.DOMAIN)


def test_user_falls_back_to_the_login_name(make_driver, smtp_server, monkeypatch):
    for name in ("LOGNAME", "USER", "LNAME", "USERNAME"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(tidyrig_main.getpass, "getuser", lambda: "bob")
    tidyrig_main.send_email_to_user("x")
    assert smtp_server.messages[0]["from"] == "bob@" + tidyrig_main.DOMAIN


@pytest.mark.parametrize(
    "text",
    [
        "Gerät R1 antwortet nicht: délai dépassé",
        # one line longer than SMTP carries as it is
        "x" * 1200 + " é",
    ],
)
def test_mail_is_an_ordinary_utf8_mail(smtp_server, user, text):
    import email.utils
    import time

    tidyrig_main.send_email_to_user(text)
    [mail] = smtp_server.messages
    message = mail["message"]
    sent = email.utils.parsedate_to_datetime(message["Date"])
    assert abs(sent.timestamp() - time.time()) < 300
    assert message["Message-ID"].startswith("<") and message["Message-ID"].endswith("@%s>" % tidyrig_main.DOMAIN)
    assert message.get_content_type() == "text/plain" and message.get_content_charset() == "utf-8"
    assert message["MIME-Version"] == "1.0"
    assert message.get_content().replace("\r\n", "\n").rstrip("\n") == text
    assert max(len(line) for line in mail["data"].split("\r\n")) <= 998


def test_a_non_utf8_byte_in_a_mail_shows_as_its_escape(smtp_server, user):
    tidyrig_main.send_email_to_user("no such file: tb-\udce9.yaml")
    assert received(smtp_server)[3].rstrip("\n") == "no such file: tb-\\xe9.yaml"


# Login names that are no plain local part: a header line, a second
# recipient, an address of its own, a blank, a byte that is not UTF-8.
ODD_LOGIN_NAMES = [
    "u\nX-Injected: yes",
    "u\r\nBcc: outsider@elsewhere.test",
    "outsider@elsewhere.test,u",
    "outsider@elsewhere.test",
    "<outsider@elsewhere.test>",
    "u v",
    "u\udcff",
]


def no_mail_warning(name):
    return "No report mail sent: the login name %r is not a plain mail name (letters, digits, '.', '_', '-', '+')" % (
        name,
    )


@pytest.mark.parametrize("mail", ["early-failure", "report"])
@pytest.mark.parametrize("name", ODD_LOGIN_NAMES)
def test_an_odd_login_name_sends_no_mail_and_is_named_escaped(
    make_driver, smtp_server, monkeypatch, caplog, name, mail
):
    monkeypatch.setenv("LOGNAME", name)
    with caplog.at_level("WARNING"):
        if mail == "report":
            make_driver().send_detailed_clean_email_report_to_user(None, FAILURE)
        else:
            tidyrig_main.send_email_to_user(FAILURE)
    assert smtp_server.messages == []
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("WARNING", no_mail_warning(name))]
    assert "\n" not in caplog.records[0].getMessage()


@pytest.mark.parametrize("name", ["alice", "a.b_c-d+e", "Bob42", "j\u00f6rg"])
def test_a_plain_login_name_gets_its_mail(smtp_server, monkeypatch, caplog, name):
    monkeypatch.setenv("LOGNAME", name)
    tidyrig_main.send_email_to_user(FAILURE)
    address = "%s@%s" % (name, tidyrig_main.DOMAIN)
    assert received(smtp_server)[:2] == (address, [address])
    assert caplog.records == []


QUIET_CLEANER = """
from vantu.tidyrig.bases import BaseCleaner


class Quiet(BaseCleaner):
    def clean(self, device):
        pass
"""


@pytest.mark.parametrize("name", ["u\nX-Injected: yes", "outsider@elsewhere.test,u", "carol"])
def test_run_mails_its_report_only_to_a_plain_login_name(tmp_path, smtp_server, name):
    (tmp_path / "quiet_cleaner.py").write_text(QUIET_CLEANER)
    (tmp_path / "testbed.yaml").write_text("testbed: {name: mailed}\ndevices:\n  R1: {type: router, os: iosxe}\n")
    (tmp_path / "clean.yaml").write_text("cleaners:\n  Q:\n    class: quiet_cleaner.Quiet\n    devices: [R1]\n")
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-runinfo_dir", "runs"]
    status, output = run_clean_command(
        tmp_path, args + ["-archive_dir", "runs/archive"], LOGNAME=name, USER=name, VANTU_LOG_ARCHIVE_URL=None
    )
    assert status == 0, output[-3000:]
    if name == "carol":
        [mail] = smtp_server.messages
        assert mail["to"] == ["carol@%s" % tidyrig_main.DOMAIN]
        assert "No report mail sent" not in output
    else:
        assert smtp_server.messages == []
        assert output.count("-WARNING: " + no_mail_warning(name) + "\n") == 1, output[-3000:]
        assert "Failed to send email." not in output


# Program names that would add or end a header line: a line break of
# either kind, a bare carriage return, Unicode's line separator and C1 next
# line, and a terminal escape.
PROGRAM_NAMES = [
    ("vantu\nX-Injected: yes", "vantu\\nX-Injected: yes"),
    ("vantu\r\nBcc: outsider@elsewhere.test", "vantu\\r\\nBcc: outsider@elsewhere.test"),
    ("vantu\rX-Injected: yes", "vantu\\rX-Injected: yes"),
    ("vantu\u2028X-Injected: yes", "vantu\\u2028X-Injected: yes"),
    ("vantu\x85X-Injected: yes", "vantu\\x85X-Injected: yes"),
    ("vantu\x1b[2J\tclean", "vantu\\x1b[2J\\tclean"),
]
MAIL_HEADERS = ["Content-Transfer-Encoding", "Content-Type", "Date", "From", "MIME-Version", "Message-ID", "Subject"]


def assert_one_plain_mail(mailbox, address, subject):
    [mail] = mailbox.messages
    assert (mail["from"], mail["to"]) == (address, [address])
    message = mail["message"]
    assert sorted(message.keys()) == sorted(MAIL_HEADERS + ["To"])
    assert message["Subject"] == subject
    assert not [line for line in mail["data"].splitlines() if line.startswith(("X-Injected", "Bcc"))]


@pytest.mark.parametrize("mail", ["early-failure", "report"])
@pytest.mark.parametrize("program, shown", PROGRAM_NAMES)
def test_a_program_name_is_one_line_of_the_subject(make_driver, smtp_server, user, monkeypatch, mail, program, shown):
    monkeypatch.setattr(tidyrig_main.sys, "argv", ["/opt/bin/" + program, "clean"])
    if mail == "report":
        make_driver(no_upload=True).send_detailed_clean_email_report_to_user(None, FAILURE)
    else:
        tidyrig_main.send_email_to_user(FAILURE)
    assert_one_plain_mail(smtp_server, user, shown + " Report -- Error")


def test_a_run_started_through_a_link_named_with_a_header_mails_no_header(tmp_path, tool_env, smtp_server):
    # the real command, started under the link's name as a shell would
    (tmp_path / "quiet_cleaner.py").write_text(QUIET_CLEANER)
    (tmp_path / "testbed.yaml").write_text("testbed: {name: mailed}\ndevices:\n  R1: {type: router, os: iosxe}\n")
    (tmp_path / "clean.yaml").write_text("cleaners:\n  Q:\n    class: quiet_cleaner.Quiet\n    devices: [R1]\n")
    env = tool_env()
    env.pop("VANTU_LOG_ARCHIVE_URL", None)
    link = tmp_path / "bin" / "vantu\nX-Injected: yes"
    link.symlink_to("vantu")
    args = ["clean", "-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-runinfo_dir", "runs"]
    proc = subprocess.run(
        [str(link), *args, "-archive_dir", "runs/archive"],
        cwd=tmp_path,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, (proc.stdout + proc.stderr)[-3000:]
    address = "carol@%s" % tidyrig_main.DOMAIN
    assert_one_plain_mail(smtp_server, address, "vantu\\nX-Injected: yes Report")
