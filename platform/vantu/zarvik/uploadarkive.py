"""Stand-in for the framework's log-archive uploader: posts a run
archive to the log-archive service.

The service's address is the setting ``log_archive_url`` (see
``vantu.settings``).  Without it the uploader is not installed: importing
it raises ImportError, as it does on a site without the log-archive
client, so a run has nothing to upload to and says nothing about it.
The archive goes as the file part ``archive`` of
one multipart POST; the service answers with a JSON object whose
``log_viewer_link`` is the link to the uploaded logs.

Only a 2xx answer to the POST itself is a success: the upload follows no
redirect. The whole upload, from the connection to the end of the answer,
takes at most ``TIMEOUT_SEC`` seconds, and an answer is read up to
``MAX_ANSWER_BYTES``.
"""

import contextlib
import os
import signal
import threading

import requests

from vantu.settings import get_setting

__all__ = ["upload_via_rest"]

if not get_setting("log_archive_url"):
    raise ImportError("no log-archive service is configured (setting log_archive_url)", name=__name__)

#: seconds the whole upload may take (and the longest wait for the service)
TIMEOUT_SEC = 60
#: the longest answer read; a longer accepted answer fails the upload
MAX_ANSWER_BYTES = 1024 * 1024


class _Answer(requests.Response):
    """The service's answer: true only for a 2xx status, not for the
    redirects and odd codes below 400 that ``requests`` calls ok."""

    @property
    def ok(self):
        return 200 <= self.status_code < 300


class _TooLate(Exception):
    # Not an OSError: the HTTP client would take that for a broken connection.
    pass


@contextlib.contextmanager
def _deadline(seconds):
    """Ends the block with an error when it runs longer than ``seconds``
    (the interval timer interrupts any wait). Only the main thread can take
    the timer, and only when nobody else has armed it; otherwise the block
    is bounded by each wait's time-out alone."""

    def expired(signum, frame):
        raise _TooLate("no complete answer within %s seconds" % seconds)

    free = threading.current_thread() is threading.main_thread() and not signal.getitimer(signal.ITIMER_REAL)[0]
    previous = signal.getsignal(signal.SIGALRM) if free else None
    if previous is None:  # not free, or a handler set outside Python that could not be put back
        yield
        return
    signal.signal(signal.SIGALRM, expired)
    try:
        signal.setitimer(signal.ITIMER_REAL, seconds)
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def _read_answer(response):
    """The answer's body, read up to MAX_ANSWER_BYTES and not decoded (the
    request asks for none); a longer accepted body fails the upload."""
    body = bytearray()
    while len(body) <= MAX_ANSWER_BYTES:
        chunk = response.raw.read(64 * 1024, decode_content=False)
        if not chunk:
            break
        body += chunk
    if len(body) > MAX_ANSWER_BYTES:
        if 200 <= response.status_code < 300:
            raise ValueError("the log-archive service's answer is longer than %d bytes" % MAX_ANSWER_BYTES)
        del body[MAX_ANSWER_BYTES:]
    return bytes(body)


def upload_via_rest(archive_path):
    """Upload the archive file at ``archive_path``; return the service's
    answer (a ``requests`` response, accepted or not).  Raises when there is
    no archive to upload, no service is configured or the service cannot be
    reached."""
    if not archive_path:
        raise ValueError("no archive to upload")
    url = get_setting("log_archive_url")
    if not url:
        raise ValueError("no log-archive service is configured (setting log_archive_url)")
    with open(archive_path, "rb") as archive, _deadline(TIMEOUT_SEC):
        response = requests.post(
            url,
            files={"archive": (os.path.basename(archive_path), archive, "application/zip")},
            headers={"Accept-Encoding": "identity"},
            timeout=TIMEOUT_SEC,
            allow_redirects=False,
            stream=True,
        )
        with response:
            body = _read_answer(response)
    response.__class__ = _Answer
    response._content, response._content_consumed = body, True
    return response
