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
redirect, and reads past interim 1xx answers to the final one. The
connection and each block of the archive taken wait at most ``TIMEOUT_SEC``
seconds; the answer is waited for within the bound of the whole upload
(``upload_bound``: the time-out, the archive's time at 64 KiB/s, the
time-out again), which the caller keeps as a whole too. An answer
is read up to ``MAX_ANSWER_BYTES`` (the core's limit): a longer one is cut
there, and the answer's ``complete`` is false.
"""

import io
import os

import requests
import urllib3

from vantu.settings import get_setting
from vantu.tidyrig._core import (
    MAX_ANSWER_BYTES,
    final_answer_session,
    is_success_status,
    read_bounded_body,
    upload_bound,
)

__all__ = ["upload_via_rest"]

if not get_setting("log_archive_url"):
    raise ImportError("no log-archive service is configured (setting log_archive_url)", name=__name__)

#: seconds each wait of the upload may take
TIMEOUT_SEC = 60


class _Answer(requests.Response):
    """The service's answer: true only for a 2xx status, not for the
    redirects and odd codes below 400 that ``requests`` calls ok."""

    #: the whole body was read; false when it was longer than
    #: MAX_ANSWER_BYTES and its content is only its start
    complete = True

    @property
    def ok(self):
        return is_success_status(self.status_code)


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
    with open(archive_path, "rb") as archive:
        form = {"archive": (os.path.basename(archive_path), archive.read(), "application/zip")}
    # sent in blocks from a stream, each block waiting at most the time-out
    body, content_type = urllib3.encode_multipart_formdata(form)
    with final_answer_session() as session:
        response = session.post(
            url,
            data=io.BytesIO(body),
            headers={"Content-Type": content_type, "Accept-Encoding": "identity"},
            # the answer's wait counts from the start: on a slow link the
            # service is still reading what the kernel holds of the body
            timeout=(TIMEOUT_SEC, upload_bound(TIMEOUT_SEC, len(body))),
            allow_redirects=False,
            stream=True,
        )
        with response:
            content, complete = read_bounded_body(response, MAX_ANSWER_BYTES)
    response.__class__ = _Answer
    response.complete = complete
    # requests has no public way to give a response its body read elsewhere
    response._content, response._content_consumed = content, True
    return response
