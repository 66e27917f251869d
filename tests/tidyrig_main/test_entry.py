"""Program entry and early-failure reporting: the failure texts, where they
are shown, the early-failure mail over a real SMTP server, and both ways
`main` is called (by the framework's command, or as the deprecated one)."""

import email
import email.policy
import errno
import logging
import socket

import pytest
from aiosmtpd.controller import Controller

from vantu.log import out_of_room
from vantu.settings import SettingError
from vantu.tidyrig import tidyrig_main as tm
from vantu.tidyrig.exceptions import FailedToCreateBringupWorker


class Inbox:
    def __init__(self):
        self.messages = []

    async def handle_DATA(self, server, session, envelope):
        self.messages.append(envelope)
        return "250 OK"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def smtp(monkeypatch):
    """A real SMTP server on 127.0.0.1 that the mail class talks to."""
    inbox = Inbox()
    controller = Controller(inbox, hostname="127.0.0.1", port=free_port())
    controller.start()
    real = tm.EmailMsg

    def email(*args, **kwargs):
        message = real(*args, **kwargs)
        message.host, message.port = "127.0.0.1", controller.port
        return message

    monkeypatch.setattr(tm, "EmailMsg", email)
    try:
        yield inbox
    finally:
        controller.stop()


def report(error, **kwargs):
    try:
        raise error
    except BaseException as caught:
        return tm.process_exception(caught, **kwargs)


class ArgsParseError(Exception):
    pass


class Renamed(ArgsParseError):
    pass


def test_short_and_long_failure_texts():
    short = report(ValueError("bad value\nsecond line"), send_email=False)
    assert short.startswith("Tidyrig has failed at an early stage (main).\nTraceback (most recent call last):")
    assert short.endswith("ValueError: bad value\nsecond line\n")
    long = report(ValueError(), send_email=False)
    assert long.startswith(
        "Tidyrig has failed at an early stage (main) with the following error:\r\n\r\n\nTraceback (most recent"
    )


@pytest.mark.parametrize(
    "error, printed",
    [
        (ArgsParseError("unknown option"), True),
        (RuntimeError("wrapped ArgsParseError: x"), True),
        (FailedToCreateBringupWorker(), True),
        (type("Sub", (FailedToCreateBringupWorker,), {})(), True),
        (Renamed("plain text"), False),
        (RuntimeError("boom"), False),
    ],
)
def test_where_the_failure_is_shown(capsys, caplog, error, printed):
    with caplog.at_level(logging.ERROR, logger="vantu.tidyrig.tidyrig_main"):
        text = report(error, send_email=False)
    out = capsys.readouterr().out
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    if printed:
        assert out == str(error) + "\n" and not errors
    else:
        assert out == "" and [r.getMessage() for r in errors] == [text]
    assert "Traceback" in text


def test_a_printed_failure_shows_no_urls_password(capsys):
    report(ArgsParseError("bad value 'http://u:S3cretPassw0rd@h.example.test/x'"), send_email=False)
    assert capsys.readouterr().out == "bad value 'http://u:******@h.example.test/x'\n"


class OwnLine(Exception):
    def __tidyrig_one_line__(self):
        return "the whole story"


def test_an_error_that_gives_its_one_line_is_shown_as_that_line(caplog):
    out_of_room.arm()  # a new run: its line not told yet
    full = out_of_room.RunInfoOutOfRoom("/runs/r1", OSError(errno.ENOSPC, "No space left on device"))
    cases = [
        (SettingError("Setting smtp_port is 'x': it must be a port"), ["Setting smtp_port is 'x': it must be a port"]),
        (OwnLine("text"), ["the whole story"]),
        (full, [out_of_room.TEXT % ("/runs/r1", "No space left on device")]),
        # the run has said it: nothing more
        (full, []),
    ]
    for error, lines in cases:
        caplog.clear()
        with caplog.at_level(logging.ERROR, logger="vantu.tidyrig.tidyrig_main"):
            text = report(error, send_email=False)
        assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR] == lines
        assert text.startswith("Tidyrig has failed at an early stage (main).\nTraceback")


def test_failure_mail_reaches_the_user(smtp, monkeypatch, argv):
    argv("/usr/bin/tidyrig", "-x")
    monkeypatch.setenv("LOGNAME", "alice")
    monkeypatch.setattr(tm, "DOMAIN", "lab.test")
    text = report(RuntimeError("boom"))
    (mail,) = smtp.messages
    assert mail.mail_from == "alice@lab.test" and mail.rcpt_tos == ["alice@lab.test"]
    message = email.message_from_bytes(mail.content, policy=email.policy.default)
    assert (message["From"], message["To"]) == ("alice@lab.test", "alice@lab.test")
    assert message["Subject"] == "tidyrig Report -- Error"
    body = message.get_content()
    assert "RuntimeError: boom" in body and text.splitlines()[0] in body


def test_failed_mail_is_logged_and_text_returned(monkeypatch, caplog):
    def refused(*args, **kwargs):
        raise ConnectionRefusedError("no SMTP server")

    monkeypatch.setattr(tm, "send_email_to_user", refused)
    with caplog.at_level(logging.ERROR, logger="vantu.tidyrig.tidyrig_main"):
        text = report(RuntimeError("boom"))
    assert text.startswith("Tidyrig has failed") and "Failed to send email." in caplog.messages


def test_no_mail_when_not_asked(monkeypatch):
    calls = []
    monkeypatch.setattr(tm, "send_email_to_user", calls.append)
    report(RuntimeError("boom"), send_email=False)
    assert calls == []


class FakeDriver:
    built = []

    def __init__(self, **kwargs):
        FakeDriver.built.append(kwargs)

    def run(self, **kwargs):
        return ("ran", kwargs)


@pytest.fixture
def fake_driver(monkeypatch):
    FakeDriver.built = []
    monkeypatch.setattr(tm, "TidyrigMain", FakeDriver)
    sleeps = []
    monkeypatch.setattr(tm.time, "sleep", sleeps.append)
    return sleeps


def test_called_by_the_framework_command(fake_driver, caplog):
    logging.getLogger().setLevel(logging.WARNING)
    parser = object()
    with caplog.at_level(logging.WARNING):
        result = tm.main("ignored", parser=parser)
    assert FakeDriver.built == [{"commandline": True, "loglevel": logging.WARNING, "parser": parser}]
    assert result == ("ran", {"parser": parser})
    assert fake_driver == [] and not caplog.records


def test_called_as_the_deprecated_command(fake_driver, caplog):
    from vantu.log import managed_handlers

    with caplog.at_level(logging.WARNING, logger="vantu.tidyrig.tidyrig_main"):
        assert tm.main("positional", "ignored") == ("ran", {})
    assert FakeDriver.built == [{"commandline": True}]
    assert fake_driver == [10]
    assert managed_handlers.screen in logging.getLogger().handlers
    assert "DeprecationWarning: This command has been deprecated. Please use vantu clean instead." in caplog.messages


def test_early_failure_ends_with_status_1_and_mails(monkeypatch, fake_driver):
    def failing(**kwargs):
        raise ValueError("cannot build")

    mails = []
    monkeypatch.setattr(tm, "TidyrigMain", failing)
    monkeypatch.setattr(tm, "send_email_to_user", mails.append)
    with pytest.raises(SystemExit) as ended:
        tm.main(parser=object())
    assert ended.value.code == 1
    assert len(mails) == 1 and "ValueError: cannot build" in mails[0]


@pytest.mark.parametrize(
    "argv, mailed",
    [
        (["vantu", "clean", "-loglevel", "BAD"], 1),
        (["vantu", "clean", "-loglevel", "BAD", "-no_mail"], 0),
        (["vantu", "clean", "--no-mail", "--loglevel", "BAD"], 0),
        (["-no_mail", "clean"], 1),  # the program's own name is no option
        (["vantu", "clean", "-no_mailx"], 1),
    ],
)
def test_early_failure_mails_unless_the_command_line_says_no(monkeypatch, fake_driver, argv, mailed):
    def failing(**kwargs):
        raise ValueError("cannot build")

    mails = []
    monkeypatch.setattr(tm, "TidyrigMain", failing)
    monkeypatch.setattr(tm, "send_email_to_user", mails.append)
    monkeypatch.setattr(tm.sys, "argv", argv)
    with pytest.raises(SystemExit) as ended:
        tm.main(parser=object())
    assert ended.value.code == 1 and len(mails) == mailed


def test_interrupt_passes_through(monkeypatch, fake_driver):
    def interrupted(**kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(tm, "TidyrigMain", interrupted)
    with pytest.raises(KeyboardInterrupt):
        tm.main(parser=object())
