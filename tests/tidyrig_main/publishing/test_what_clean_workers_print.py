"""What a clean worker prints by ways other than its log lines (a cleaner's
exit text, the error of a thread it started, a cleaner's own print) and the warning about a program
its cleaner left running, over one real `vantu clean` run: the results token
and a URL's password are masked on the screen, in the run-info files and in
the archive, a left program is named by its name and pid, never by its
arguments, and a text that holds no secret is shown as it was given."""

import os
import signal
import sys
import zipfile

import pytest
import yaml
from driver_helpers import run_clean_command
from publishing_peers import ScriptedService

from vantu.tidyrig import process_tree

TOKEN = "resultTokenXYZ-4711"
URL_PASSWORD = "Url-Pw-4711"
ARGUMENT_PASSWORD = "Leftover-Pw-4711"
# what `ps` names the program the cleaner starts
PROGRAM = os.path.basename(sys.executable)[:15]

CLEANERS = """
import os, subprocess, sys, threading
from vantu.tidyrig.bases import BaseCleaner

# each device's text: the clean file, copied into the run-info folder,
# must not hold the secrets
TEXTS = TEXTS_GIVEN

def text_of(device):
    token = sys.argv[sys.argv.index("-result_postback_token") + 1]
    return TEXTS[device.name].replace("TOKEN", token)

class Exits(BaseCleaner):
    def clean(self, device):
        sys.exit(text_of(device))

class ThreadFails(BaseCleaner):
    def clean(self, device):
        def work():
            raise RuntimeError(text_of(device))
        thread = threading.Thread(target=work, name="probe")
        thread.start()
        thread.join()

class Prints(BaseCleaner):
    # in two writes that split the password: a line is masked whole
    def clean(self, device):
        text = text_of(device)
        half = text.index("Pw-")
        sys.stdout.write(text[:half])
        sys.stdout.write(text[half:] + "\\n")

class Leaves(BaseCleaner):
    def clean(self, device):
        words = text_of(device).split()
        program = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(300)"] + words)
        with open(os.environ["LEFT_PIDS"], "a") as stream:
            stream.write("%d\\n" % program.pid)
"""

# device, cleaner, the text it is given (TOKEN: the results token), the line
# the screen shows ({pid}: the left program's), and the secrets nothing shows
ROWS = [
    pytest.param(
        "X1",
        "Exits",
        "cannot reach https://admin:%s@10.0.0.1/api with TOKEN" % URL_PASSWORD,
        "cannot reach https://admin:******@10.0.0.1/api with ******",
        [URL_PASSWORD, TOKEN],
        id="exit text with secrets",
    ),
    pytest.param(
        "X2",
        "Exits",
        "cannot reach https://10.0.0.1/api as admin",
        "cannot reach https://10.0.0.1/api as admin",
        [],
        id="plain exit text",
    ),
    pytest.param(
        "T1",
        "ThreadFails",
        "thread failed on https://admin:%s@10.0.0.1/api, token TOKEN" % URL_PASSWORD,
        "RuntimeError: thread failed on https://admin:******@10.0.0.1/api, token ******",
        [URL_PASSWORD, TOKEN],
        id="thread error with secrets",
    ),
    pytest.param(
        "T2",
        "ThreadFails",
        "thread failed on https://10.0.0.1/api as admin",
        "RuntimeError: thread failed on https://10.0.0.1/api as admin",
        [],
        id="plain thread error",
    ),
    pytest.param(
        "P1",
        "Prints",
        "cleaner says https://admin:%s@10.0.0.1/api with TOKEN" % URL_PASSWORD,
        "cleaner says https://admin:******@10.0.0.1/api with ******",
        [URL_PASSWORD, TOKEN],
        id="a line printed in two writes",
    ),
    pytest.param(
        "L1",
        "Leaves",
        "-p %s -N -L 8022:10.0.0.1:22" % ARGUMENT_PASSWORD,
        "WARNING: Clean of device L1 left process {pid} running (%s): ending it" % PROGRAM,
        [ARGUMENT_PASSWORD],
        id="program left with a password argument",
    ),
]


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """The one run: its screen, the texts of its run-info files and archive
    members, and the pid of the program it left."""
    lab = tmp_path_factory.mktemp("lab")
    rows = [row.values for row in ROWS]
    (lab / "lab_printing.py").write_text(
        CLEANERS.replace("TEXTS_GIVEN", repr({device: text for device, _, text, *_ in rows}))
    )
    devices = {device: {} for device, *_ in rows}
    (lab / "testbed.yaml").write_text(yaml.safe_dump({"testbed": {"name": "tb"}, "devices": devices}))
    cleaners = {device: {"class": "lab_printing." + cleaner, "devices": [device]} for device, cleaner, *_ in rows}
    (lab / "clean.yaml").write_text(yaml.safe_dump({"cleaners": cleaners, "devices": devices}))
    resultra = ScriptedService([(200, {"log_viewer_link": "http://results.local/1"}, "application/json")])
    left = lab / "left_pids"
    try:
        args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-runinfo_dir", str(lab / "runs")]
        args += ["-archive_dir", str(lab / "archive"), "-no_mail", "-result_id", "R-1", "-related_id", "J-1"]
        args += ["-result_postback_url", resultra.url, "-result_postback_token", TOKEN]
        status, screen = run_clean_command(lab, args, LEFT_PIDS=str(left))
    finally:
        resultra.close()
        pids = [int(pid) for pid in left.read_text().split()] if left.exists() else []
        for pid in pids:  # what the run did not end, the test does, then fails
            process = process_tree.read(pid)
            if process is not None and process.state not in ("Z", "X"):
                os.kill(pid, signal.SIGKILL)
                pytest.fail("the run left process %d running" % pid)
    texts = {"the screen": screen}
    for folder, _, names in os.walk(lab / "runs"):
        for name in names:
            with open(os.path.join(folder, name), "rb") as stream:
                texts[name] = stream.read().decode("utf-8", "backslashreplace")
    [archive] = [os.path.join(d, name) for d, _, names in os.walk(lab / "archive") for name in names]
    with zipfile.ZipFile(archive) as zipped:
        for info in zipped.infolist():
            texts["archived " + info.filename] = zipped.read(info).decode("utf-8", "backslashreplace")
    [pid] = pids
    return status, texts, pid


@pytest.mark.parametrize("device, cleaner, text, shown, secrets", ROWS)
def test_a_clean_worker_prints_no_secret(run, device, cleaner, text, shown, secrets):
    status, texts, pid = run
    assert status == 1, texts["the screen"][-4000:]  # the cleaners that exit fail their devices
    shown = shown.format(pid=pid)
    assert [line for line in texts["the screen"].splitlines() if line.endswith(shown)], texts["the screen"][-4000:]
    if cleaner == "Leaves":
        assert shown in texts["Tidyrig.log"] and shown in texts["archived Tidyrig.log"]
    leaks = [(where, secret) for where, found in texts.items() for secret in secrets if secret in found]
    assert leaks == []
