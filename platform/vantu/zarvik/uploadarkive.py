"""Stand-in for the framework's log-archive uploader: posts a run
archive to the log-archive service.

The service's address is the setting ``log_archive_url`` (see
``vantu.settings``).  Without it the uploader is not installed: importing
it raises ImportError, as it does on a site without the log-archive
client, so a run has nothing to upload to and says nothing about it.
The archive goes as the file part ``archive`` of
one multipart POST; the service answers with a JSON object whose
``log_viewer_link`` is the link to the uploaded logs.
"""

import os

import requests

from vantu.settings import get_setting

__all__ = ["upload_via_rest"]

if not get_setting("log_archive_url"):
    raise ImportError("no log-archive service is configured (setting log_archive_url)", name=__name__)

#: seconds to wait for the service
TIMEOUT_SEC = 60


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
        return requests.post(
            url,
            files={"archive": (os.path.basename(archive_path), archive, "application/zip")},
            timeout=TIMEOUT_SEC,
        )
