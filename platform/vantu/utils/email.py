"""Stand-in for the framework's e-mail helper: turns a mail text into
an ordinary mail (Python's ``email`` package) and hands it to the mail
server over SMTP."""

import email.policy
import email.utils
import logging
import re
import smtplib
import socket
import time
from email.message import EmailMessage

from vantu.settings import get_setting

__all__ = ["EmailMsg"]

#: the mail server when the settings name none
DEFAULT_SMTP_HOST = "localhost"
DEFAULT_SMTP_PORT = 25
#: seconds one mail may take in all, from the connection to the server's last reply
SMTP_TIMEOUT_SEC = 30
#: seconds the goodbye (QUIT) may take once the server has accepted the mail
QUIT_TIMEOUT_SEC = 5
#: most lines one reply of the mail server may have, and the longest line read
MAX_REPLY_LINES = 100
MAX_REPLY_LINE_BYTES = 8192
#: longest line SMTP carries as it is; a text with longer lines is encoded
MAX_LINE_BYTES = 998

_HEADER_LINE = re.compile(r"^[!-9;-~]+:")

logger = logging.getLogger(__name__)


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


class _BoundedSMTP(smtplib.SMTP):
    """An SMTP conversation with one deadline for all of it, whose replies
    are read up to a bounded count of lines of bounded length: a server that
    trickles or never ends a reply fails the mail instead of holding it. A
    conversation cut short (an error, an interrupt) is closed without the
    QUIT that would wait on the server again; once the server has accepted
    the mail, the QUIT waits QUIT_TIMEOUT_SEC at most and its failure fails
    nothing: the mail is sent."""

    def __init__(self, host, port, timeout):
        self._deadline = time.monotonic() + timeout
        self._pending = b""
        try:
            super().__init__(host, port, timeout=timeout)
        except BaseException:
            self.close()
            raise

    def _left(self):
        left = self._deadline - time.monotonic()
        if left <= 0:
            raise self._late()
        return left

    def _late(self):
        return TimeoutError("the mail server took longer than %s seconds" % self.timeout)

    def send(self, s):
        if self.sock:
            self.sock.settimeout(self._left())
        try:
            super().send(s)
        except smtplib.SMTPServerDisconnected:
            self._left()  # a send cut short by the deadline says so
            raise

    def _readline(self):
        """One reply line, its line feed included; what is left when the
        server closes; never more than MAX_REPLY_LINE_BYTES."""
        while True:
            end = self._pending.find(b"\n", 0, MAX_REPLY_LINE_BYTES)
            if end >= 0:
                line, self._pending = self._pending[: end + 1], self._pending[end + 1 :]
                return line
            if len(self._pending) >= MAX_REPLY_LINE_BYTES:
                raise smtplib.SMTPResponseException(500, "Line too long.")
            self.sock.settimeout(self._left())
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                raise self._late() from None
            if not data:
                line, self._pending = self._pending, b""
                return line
            self._pending += data

    def getreply(self):
        """smtplib's reply (code, text lines joined by line feeds), read within
        the deadline and up to MAX_REPLY_LINES lines."""
        lines = []
        while True:
            try:
                if self.sock is None:
                    raise smtplib.SMTPServerDisconnected("Connection unexpectedly closed")
                if len(lines) == MAX_REPLY_LINES:
                    raise smtplib.SMTPResponseException(500, "Reply longer than %d lines." % MAX_REPLY_LINES)
                line = self._readline()
                if not line:
                    raise smtplib.SMTPServerDisconnected("Connection unexpectedly closed")
            except (smtplib.SMTPException, TimeoutError):
                self.close()
                raise
            except OSError as e:
                self.close()
                raise smtplib.SMTPServerDisconnected("Connection unexpectedly closed: " + str(e))
            lines.append(line[4:].strip(b" \t\r\n"))
            try:
                code = int(line[:3])
            except ValueError:
                code = -1
                break
            if line[3:4] != b"-":
                break
        return code, b"\n".join(lines)

    def __exit__(self, *exc_info):
        if exc_info[0] is not None:
            self.close()
            return
        self._say_goodbye()

    def _say_goodbye(self):
        self._deadline = min(self._deadline, time.monotonic() + QUIT_TIMEOUT_SEC)
        try:
            code, reply = self.docmd("QUIT")
            if code != 221:
                logger.debug("The mail server answered the goodbye with %s %r", code, reply)
        except TimeoutError:
            logger.debug("The mail server did not answer the goodbye in time")
        except (smtplib.SMTPException, OSError) as error:
            logger.debug("The mail server took no goodbye: %s", error)
        finally:
            self.close()


class EmailMsg(object):
    """One mail: sender, recipient(s), subject and the mail text.

    ``body`` may start with header lines (From/To/Subject) and a blank line,
    as the callers write it; the rest is the message text. The mail is sent
    as UTF-8 plain text with the headers given, a Date and a Message-ID;
    From, To and Subject default to the constructor's values.
    ``to_email`` may be one address, a comma-separated text or a list.
    ``send()`` talks to the SMTP server at ``host``:``port``, by default the
    settings ``smtp_host`` and ``smtp_port`` (see ``vantu.settings``;
    localhost:25 unless set); its errors propagate. The whole conversation
    takes at most ``SMTP_TIMEOUT_SEC`` seconds.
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
        with _BoundedSMTP(host, port, SMTP_TIMEOUT_SEC) as server:
            server.send_message(message, self.from_email, self.recipients)
