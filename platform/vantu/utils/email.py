"""Stand-in for the host framework's e-mail helper: hands a ready mail text to
the mail server over SMTP."""

import re
import smtplib

from vantu.settings import get_setting

__all__ = ["EmailMsg"]

#: the mail server when the settings name none
DEFAULT_SMTP_HOST = "localhost"
DEFAULT_SMTP_PORT = 25
#: seconds to wait for the mail server
SMTP_TIMEOUT_SEC = 30


class EmailMsg(object):
    """One mail: sender, recipient(s), subject and the full mail text.

    ``body`` is sent as given (callers put the From/To/Subject header lines in
    it themselves); lone line feeds become the CR LF pairs SMTP asks for.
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

    def send(self):
        host = self.host or get_setting("smtp_host", DEFAULT_SMTP_HOST)
        port = int(self.port or get_setting("smtp_port", DEFAULT_SMTP_PORT))
        body = self.body
        if isinstance(body, str):
            body = re.sub(r"\r?\n", "\r\n", body).encode("utf-8")
        with smtplib.SMTP(host, port, timeout=SMTP_TIMEOUT_SEC) as server:
            server.sendmail(self.from_email, self.recipients, body)
