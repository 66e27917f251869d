"""Stand-in for the host framework's e-mail helper: hands a ready mail text to
the local mail transfer agent over SMTP."""

import smtplib

__all__ = ["EmailMsg"]


class EmailMsg(object):
    """One mail: sender, recipient(s), subject and the full mail text.

    ``body`` is sent as given (callers put the From/To/Subject header lines in
    it themselves).  ``to_email`` may be one address, a comma-separated text
    or a list.  ``send()`` talks to the SMTP server on ``host``:``port``
    (localhost:25 by default); its errors propagate.
    """

    def __init__(self, from_email, to_email, subject, body, host="localhost", port=25):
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
        body = self.body
        if isinstance(body, str):
            body = body.encode("utf-8")
        with smtplib.SMTP(self.host, self.port) as server:
            server.sendmail(self.from_email, self.recipients, body)
