"""The report mail of whole runs says what happened: its "Arkive URL"
section tells what became of the log-archive upload as the log does, and
the crash preamble opens only the mail of a run an unhandled error ended.
Real runs of `vantu clean`, a real SMTP server and a real log-archive
service on 127.0.0.1."""

import pytest
from driver_helpers import run_clean_command

from vantu.log.utils import banner
from vantu.tidyrig import tidyrig_main

LINK = "http://arkive.local/view/5"
UPLOADED = "Uploaded; no log viewer link was read from the log archive's answer."
FAILED = "Failed to upload Arkive log"
NOT_CONFIGURED = "Not uploaded: no log archive is configured."

CLEANER = """
from vantu.tidyrig.bases import BaseCleaner


class Lab(BaseCleaner):
    def __init__(self, *args, **kwargs):
        if kwargs.pop("broken", False):
            raise RuntimeError("the lab's cleaner cannot be made")
        super().__init__(*args, **kwargs)

    def clean(self, device):
        if device.name == "R2":
            raise RuntimeError("R2 refused its configuration")
"""

# (log-archive answer or None for no service, devices, extra options,
#  the cleaner's settings, what the section says (None: no section), crash)
RUNS = {
    "json-link": ((200, {"log_viewer_link": LINK}, "application/json"), ["R1"], [], "", LINK, False),
    "no_upload": ((200, {"log_viewer_link": LINK}, "application/json"), ["R1"], ["-no_upload"], "", None, False),
    "201-location": ((201, "", "text/plain", {"Location": "/runs/5"}), ["R1"], [], "", UPLOADED, False),
    "204": ((204, "", "text/plain"), ["R1"], [], "", UPLOADED, False),
    "plain-text-200": ((200, "stored", "text/plain"), ["R1"], [], "", UPLOADED, False),
    "json-over-1MiB": (
        (200, {"log_viewer_link": LINK, "pad": "x" * (1024 * 1024)}, "application/json"),
        ["R1"],
        [],
        "",
        UPLOADED,
        False,
    ),
    "503": ((503, "down for maintenance", "text/plain"), ["R1"], [], "", FAILED, False),
    "not-configured": (None, ["R1"], [], "", NOT_CONFIGURED, False),
    "device-fails": (None, ["R1", "R2"], [], "", NOT_CONFIGURED, False),
    "crash": (None, ["R1"], [], "    broken: true\n", NOT_CONFIGURED, True),
}


@pytest.mark.parametrize("run", RUNS.values(), ids=RUNS.keys())
def test_the_mail_says_what_happened(tmp_path, smtp_server, service, run):
    answer, devices, options, settings, section, crash = run
    (tmp_path / "lab_cleaner.py").write_text(CLEANER)
    (tmp_path / "testbed.yaml").write_text(
        "testbed: {name: mailed}\ndevices:\n" + "".join("  %s: {type: router, os: iosxe}\n" % d for d in devices)
    )
    (tmp_path / "clean.yaml").write_text(
        "cleaners:\n  Lab:\n    class: lab_cleaner.Lab\n%s    devices: [%s]\n" % (settings, ", ".join(devices))
    )
    archive = service(answer) if answer else None
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-runinfo_dir", "runs"]
    status, output = run_clean_command(
        tmp_path,
        args + ["-archive_dir", "runs/archive"] + options,
        LOGNAME="carol",
        USER="carol",
        VANTU_LOG_ARCHIVE_URL=archive.url if archive else None,
    )
    assert status == (1 if crash or len(devices) > 1 else 0), output[-3000:]
    [mail] = smtp_server.messages
    text = mail["message"].get_content().replace("\r\n", "\n")
    assert text.startswith(tidyrig_main.ERROR_BODY) == crash, text[:3000]
    if section is None:
        assert banner("Arkive URL") not in text
    else:
        assert (banner("Arkive URL") + "\n\n" + section + "\n\n") in text, text[:3000]
    if archive:
        assert len(archive.requests) == (0 if "-no_upload" in options else 1)
    # the log and the mail agree on the upload
    if section in (LINK, UPLOADED):
        assert "Log archive successfully uploaded to: " in output
    if section == FAILED:
        assert "Could not upload to " in output
