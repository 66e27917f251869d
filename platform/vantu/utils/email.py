"""Stand-in for the framework's e-mail helper: turns a mail text into
an ordinary mail (Python's ``email`` package) and hands it to the mail
server over SMTP."""

import email.policy
import email.utils
import re
import smtplib
from email.message import EmailMessage

from vantu.settings import get_setting

__all__ = ["EmailMsg"]

#: the mail server when the settings name none
DEFAULT_SMTP_HOST = "localhost"
DEFAULT_SMTP_PORT = 25
#: seconds to wait for the mail server
SMTP_TIMEOUT_SEC = 30
#: longest line SMTP carries as it is; a text with longer lines is encoded
MAX_LINE_BYTES = 998

_HEADER_LINE = re.compile(r"^[!-9;-~]+:")


def _split_mail_text(text):
    """(header lines, message text) of a mail text: the header block is
    taken only when every line before the first blank line is a header."""
    lines = re.split(r"\r?\n", text)
    if "" in lines:
        blank = lines.index("")
        head = lines[:blank]
        if head and all(_HEADER_LINE.match(line) for line in head):
            return head, "\n".join(lines[blank + 1 :])
    return [], "\n".join(lines)


class EmailMsg(object):
    """One mail: sender, recipient(s), subject and the mail text.

    ``body`` may start with header lines (From/To/Subject) and a blank line,
    as the callers write it; the rest is the message text. The mail is sent
    as UTF-8 plain text with the headers given, a Date and a Message-ID;
    From, To and Subject default to the constructor's values.
    ``to_email`` may be one address, a comma-separated text or a list.
    ``send()`` talks to the SMTP server at ``host``:``port``, by default the
    settings ``smtp_host`` and ``smtp_port`` (see ``vantu.settings``;
    localhost:25 unless set); its errors propagate.
    """

    def __init__(self, from_email, to_email, subject, body, host=None, port=None):
        self.from_email = from_email
        self.to_email = to_email
        self.subject = subject
        self.body = body
        self.host = host
        self.port = port

    @property
    def recipients(self):
        if isinstance(self.to_email, str):
            return [address.strip() for address in self.to_email.split(",") if address.strip()]
        return list(self.to_email)

    def message(self):
        """The mail as an ``email.message.EmailMessage``."""
        body = self.body
        if isinstance(body, bytes):
            body = body.decode("utf-8", "replace")
        # Surrogate escapes (bytes of a non-UTF-8 argument) cannot be mailed
        # as they are: such a byte shows as \xNN.
        body = body.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
        head, text = _split_mail_text(body)
        message = EmailMessage(policy=email.policy.SMTP)
        for line in head:
            name, _, value = line.partition(":")
            message[name] = value.strip()
        defaults = (("From", self.from_email), ("To", ", ".join(self.recipients)), ("Subject", self.subject))
        for name, value in defaults:
            if name not in message and value:
                message[name] = value
        message["Date"] = email.utils.formatdate(localtime=True)
        domain = self.from_email.rpartition("@")[2] if "@" in (self.from_email or "") else None
        message["Message-ID"] = email.utils.make_msgid(domain=domain or None)
        longest = max(len(line.encode("utf-8")) for line in text.split("\n"))
        encoding = "8bit" if longest <= MAX_LINE_BYTES else "quoted-printable"
        message.set_content(text, charset="utf-8", cte=encoding)
        return message

    def send(self):
        host = self.host or get_setting("smtp_host", DEFAULT_SMTP_HOST)
        port = int(self.port or get_setting("smtp_port", DEFAULT_SMTP_PORT))
        message = self.message()
        with smtplib.SMTP(host, port, timeout=SMTP_TIMEOUT_SEC) as server:
            server.send_message(message, self.from_email, self.recipients)
