"""Control-C or SIGTERM ends the whole run: a real `vantu clean` against
services on 127.0.0.1 that take connections and never answer, interrupted
in the clean or in a publishing step. No network step starts after it, the
archive is kept, one line names what was skipped, and no traceback shows."""

import glob
import os
import select
import signal
import socket
import time
import zipfile

import pytest
from driver_helpers import start_clean_command
from peers import PEER_TIMEOUT_SEC, wait_for

# A run that went on to a further step would wait on its silent service
# (10 s and more): a run that ends takes a second or two.
ENDS_WITHIN_SEC = 2 * PEER_TIMEOUT_SEC
START_TIMEOUT_SEC = 120

CLEANERS = """
import os, socket, time
from vantu.tidyrig.bases import BaseCleaner

class Quick(BaseCleaner):
    def clean(self, device):
        pass

class Held(BaseCleaner):
    # tells the test it is cleaning, then holds the clean
    def clean(self, device):
        socket.create_connection(("127.0.0.1", int(os.environ["CLEANING_PORT"])))
        time.sleep(60)
"""


class Silent:
    """A service on 127.0.0.1 that takes connections and never answers:
    they wait in its queue, where the test sees and counts them."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=16)
        self.port = self.sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d/upload" % self.port
        self.taken = []

    def wait_for_a_connection(self):
        ready, _, _ = select.select([self.sock], [], [], START_TIMEOUT_SEC)
        assert ready, "no connection came to port %d" % self.port

    def connections(self):
        self.sock.setblocking(False)
        while True:
            try:
                self.taken.append(self.sock.accept()[0])
            except BlockingIOError:
                return len(self.taken)

    def close(self):
        for connection in self.taken:
            connection.close()
        self.sock.close()


@pytest.fixture
def silent():
    made = {name: Silent() for name in ("cleaning", "results", "log archive", "mail")}
    yield made
    for service in made.values():
        service.close()


SIGTERM_LINE = "The run was sent SIGTERM: it ends with status 1"
CONTROL_C_LINE = "The run was interrupted by Control-C: it ends with status 1"


# where the interrupt lands (the service that is waited on first), the
# steps the run is asked for, the interrupt, the line's tail, and the
# services that got a connection
@pytest.mark.parametrize(
    "where, steps, signum, line, connected",
    [
        (
            "cleaning",
            ("results", "log archive", "mail"),
            signal.SIGTERM,
            SIGTERM_LINE + ", without the results upload, the log-archive upload and the report mail.",
            [],
        ),
        (
            "cleaning",
            ("results", "log archive", "mail"),
            signal.SIGINT,
            CONTROL_C_LINE + ", without the results upload, the log-archive upload and the report mail.",
            [],
        ),
        (
            "results",
            ("results", "log archive", "mail"),
            signal.SIGTERM,
            # interrupted in the post: the results were not posted either
            SIGTERM_LINE + ", without the results upload, the log-archive upload and the report mail.",
            ["results"],
        ),
        (
            "log archive",
            ("log archive", "mail"),
            signal.SIGTERM,
            SIGTERM_LINE + ", without the report mail.",
            ["log archive"],
        ),
        ("mail", ("mail",), signal.SIGTERM, SIGTERM_LINE + ".", ["mail"]),
        ("mail", ("mail",), signal.SIGINT, CONTROL_C_LINE + ".", ["mail"]),
    ],
    ids=[
        "clean-sigterm",
        "clean-control-c",
        "results-sigterm",
        "log-archive-sigterm",
        "mail-sigterm",
        "mail-control-c",
    ],
)
def test_an_interrupt_ends_the_run_and_starts_no_further_network_step(
    tmp_path, silent, where, steps, signum, line, connected
):
    (tmp_path / "lab_interrupted.py").write_text(CLEANERS)
    (tmp_path / "testbed.yaml").write_text("testbed: {name: tb}\ndevices:\n  A: {os: iosxe}\n")
    cleaner = "Held" if where == "cleaning" else "Quick"
    (tmp_path / "clean.yaml").write_text("cleaners:\n  C:\n    class: lab_interrupted.%s\n    devices: [A]\n" % cleaner)
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-runinfo_dir", "runs"]
    args += ["-archive_dir", "runs/archive"]
    if "results" in steps:
        args += ["-result_id", "R-1", "-related_id", "J-1", "-result_postback_url", silent["results"].url]
        args += ["-result_postback_token", "a-token-of-the-run"]
    if "mail" not in steps:
        args.append("-no_mail")
    proc = start_clean_command(
        tmp_path,
        args,
        LOGNAME="carol",
        USER="carol",
        CLEANING_PORT=str(silent["cleaning"].port),
        VANTU_LOG_ARCHIVE_URL=silent["log archive"].url if "log archive" in steps else None,
        VANTU_SMTP_HOST="127.0.0.1",
        VANTU_SMTP_PORT=str(silent["mail"].port),
    )
    try:
        silent[where].wait_for_a_connection()
        if signum == signal.SIGINT:
            os.killpg(proc.pid, signal.SIGINT)  # from the terminal: the whole group hears it
        else:
            os.kill(proc.pid, signal.SIGTERM)  # from outside: the tool alone
        screen = proc.communicate(timeout=ENDS_WITHIN_SEC)[0]
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
    assert proc.returncode == 1, screen
    assert screen.count("-ERROR: " + line + "\n") == 1, screen
    assert "Traceback" not in screen and "KeyboardInterrupt" not in screen, screen
    assert "Failed to send email." not in screen, screen
    assert [name for name in ("results", "log archive", "mail") if silent[name].connections()] == connected
    # the run's archive is made, or kept when it was made before
    assert len(glob.glob(str(tmp_path / "runs" / "archive" / "*" / "*.zip"))) == 1, screen


# A cleaner that leaves a large file in the run-info folder, so that the
# archive takes seconds to zip (it prints nothing meanwhile).
LARGE_RUN_CLEANER = """
import glob, os
from vantu.tidyrig.bases import BaseCleaner

class Large(BaseCleaner):
    def clean(self, device):
        [runinfo] = glob.glob("runs/Tidyrig_*")
        with open(os.path.join(runinfo, "capture.bin"), "wb") as capture:
            for _ in range(48):
                capture.write(os.urandom(1 << 20))
"""

# a second interrupt comes this long after the first: well within the zip
SECOND_INTERRUPT_AFTER_SEC = 0.3


def zipping(tmp_path):
    return glob.glob(str(tmp_path / "runs" / "archive" / "*" / "*.zip.part"))


# where the interrupt lands, the steps the run is asked for, the signals
# sent there (one after another), the line's tail, whether an archive is
# left, and the services that got a connection
@pytest.mark.parametrize(
    "where, steps, signals, line, archived, connected",
    [
        # the archive being written is finished
        ("zip", (), [signal.SIGINT], CONTROL_C_LINE + ".", True, []),
        (
            "zip",
            ("results", "log archive"),
            [signal.SIGTERM],
            SIGTERM_LINE + ", without the results upload and the log-archive upload.",
            True,
            [],
        ),
        # a second interrupt cuts it: no partial file, and the line says so
        (
            "zip",
            ("results",),
            [signal.SIGINT, signal.SIGINT],
            CONTROL_C_LINE + ", without the run archive and the results upload.",
            False,
            [],
        ),
        # and in the log-archive upload: the archive kept
        ("log archive", ("log archive",), [signal.SIGTERM], SIGTERM_LINE + ".", True, ["log archive"]),
    ],
    ids=["zip-control-c", "zip-sigterm", "zip-twice", "log-archive-sigterm"],
)
def test_an_interrupt_while_archiving_finishes_the_archive(
    tmp_path, silent, where, steps, signals, line, archived, connected
):
    (tmp_path / "lab_large.py").write_text(LARGE_RUN_CLEANER)
    (tmp_path / "testbed.yaml").write_text("testbed: {name: tb}\ndevices:\n  A: {os: iosxe}\n")
    (tmp_path / "clean.yaml").write_text("cleaners:\n  C:\n    class: lab_large.Large\n    devices: [A]\n")
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-runinfo_dir", "runs"]
    args += ["-archive_dir", "runs/archive", "-no_mail"]
    if "results" in steps:
        args += ["-result_id", "R-1", "-related_id", "J-1", "-result_postback_url", silent["results"].url]
        args += ["-result_postback_token", "a-token-of-the-run"]
    proc = start_clean_command(
        tmp_path,
        args,
        USER="carol",
        VANTU_LOG_ARCHIVE_URL=silent["log archive"].url if "log archive" in steps else None,
    )
    try:
        if where == "zip":
            wait_for(lambda: zipping(tmp_path) or proc.poll() is not None, timeout=START_TIMEOUT_SEC, what="the zip")
            assert zipping(tmp_path), "the run ended before its archive was zipped"
        else:
            silent[where].wait_for_a_connection()
        for number, signum in enumerate(signals):
            if number:
                time.sleep(SECOND_INTERRUPT_AFTER_SEC)
            if signum == signal.SIGINT:
                os.killpg(proc.pid, signal.SIGINT)  # from the terminal: the whole group hears it
            else:
                os.kill(proc.pid, signal.SIGTERM)
        screen = proc.communicate(timeout=ENDS_WITHIN_SEC)[0]
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
    assert proc.returncode == 1, screen
    assert screen.count("-ERROR: " + line + "\n") == 1, screen
    assert "Traceback" not in screen and "KeyboardInterrupt" not in screen, screen
    assert [name for name in ("results", "log archive") if silent[name].connections()] == connected
    made = glob.glob(str(tmp_path / "runs" / "archive" / "*" / "*.zip"))
    assert not zipping(tmp_path), "a partial archive was left"
    if archived:
        [archive] = made
        with zipfile.ZipFile(archive) as packed:
            assert packed.testzip() is None
            assert packed.getinfo("capture.bin").file_size == 48 << 20
    else:
        assert made == []
