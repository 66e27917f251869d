"""What the run's servers hand out, asked by whom: the live viewer and the
testbed's dynamic file server of a real clean, fetched by the run's own
account and by another one (a client under another user id, as root can
start it). A file another account could not read on disk is not handed to
it; the run's owner follows the run whatever the umask."""

import os
import re
import shutil
import subprocess
import sys
import urllib.error
import urllib.request

import pytest
from peers import PEER_TIMEOUT_SEC, free_port, wait_for

OTHER_UID = 1234
NO_ROOT = "another user id needs root to run under (run the tests as root)"

# Puts an image into the served folder (the run-info folder, where the file
# server serves by default), as a cleaner does for its device to fetch, and
# waits for the end file.
SERVING_CLEANER = """
import glob, os, time
from vantu.tidyrig.bases import BaseCleaner


class ServingCleaner(BaseCleaner):
    def clean(self, device):
        [runinfo] = glob.glob("runs/Tidyrig_*")
        with open(os.path.join(runinfo, "image.bin"), "wb") as image:
            image.write(b"image")
        deadline = time.monotonic() + 60
        while not os.path.exists("end") and time.monotonic() < deadline:
            time.sleep(0.05)
"""

TOOL = "import sys; from vantu.cli import main; sys.argv[0] = 'vantu'; sys.exit(main())"


def fetch_as_owner(url):
    try:
        with urllib.request.urlopen(url, timeout=PEER_TIMEOUT_SEC) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        error.close()
        return error.code


def fetch_as_another_account(url):
    if os.geteuid() != 0:
        pytest.skip(NO_ROOT)
    command = ["setpriv", "--reuid", str(OTHER_UID), "--regid", str(OTHER_UID), "--clear-groups"]
    command += [shutil.which("curl"), "-s", "-o", "/dev/null", "-w", "%{http_code}"]
    command += ["--max-time", str(PEER_TIMEOUT_SEC), url]
    return int(subprocess.run(command, capture_output=True, text=True, timeout=30, check=True).stdout)


@pytest.fixture
def served_run(vantu_command, tmp_path):
    """Starts a clean with the viewer and a dynamic file server under the
    given umask; gives a function that fetches a run-info file from either
    server once the cleaner has put its image there."""
    vantu_command()
    started = []

    def start(umask):
        files_port = free_port()
        (tmp_path / "serving_cleaner.py").write_text(SERVING_CLEANER)
        (tmp_path / "testbed.yaml").write_text(
            "testbed:\n  name: served\n  servers:\n"
            "    files: {dynamic: true, protocol: http, port: %d}\n"
            "devices:\n  R1: {type: router, os: iosxe, credentials: {default: {password: pw-0123}}}\n" % files_port
        )
        (tmp_path / "testbed.yaml").chmod(0o600)
        (tmp_path / "clean.yaml").write_text(
            "cleaners:\n  Serve:\n    class: serving_cleaner.ServingCleaner\n    devices: [R1]\ndevices:\n  R1: {}\n"
        )
        env = dict(os.environ, PYTHONPATH=str(tmp_path) + os.pathsep + os.environ["PYTHONPATH"])
        args = ["clean", "-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-runinfo_dir", "runs"]
        args += ["-archive_dir", "runs/archive", "-no_mail", "-watchpane", "-watchpane_host", "127.0.0.1"]
        with open(tmp_path / "output.txt", "w") as out:
            tool = subprocess.Popen(
                [sys.executable, "-c", TOOL] + args, cwd=tmp_path, env=env, stdout=out, stderr=out, umask=int(umask, 8)
            )
        started.append(tool)

        def runinfo():
            found = list((tmp_path / "runs").glob("Tidyrig_*"))
            return found[0] if found and (found[0] / "image.bin").exists() else None

        wait_for(runinfo, timeout=60, what="the cleaner to put its image")
        [viewer] = re.findall(
            r"Live log viewer started at (http://127\.0\.0\.1:\d+/)", (runinfo() / "Tidyrig.log").read_text()
        )
        return {"viewer": viewer, "file server": "http://127.0.0.1:%d/" % files_port}

    yield start
    (tmp_path / "end").write_text("")
    for tool in started:
        try:
            assert tool.wait(timeout=60) == 0, (tmp_path / "output.txt").read_text()[-3000:]
        finally:
            if tool.poll() is None:
                tool.kill()
                tool.wait(10)


@pytest.mark.parametrize(
    "umask, server, asker, name, status",
    [
        # the run's owner follows the run at the logged address
        ("022", "viewer", fetch_as_owner, "Tidyrig.log", 200),
        ("077", "viewer", fetch_as_owner, "Tidyrig.log", 200),
        ("077", "viewer", fetch_as_owner, "testbed.static.yaml", 200),
        # another account gets what it could read on disk, and no more
        ("022", "viewer", fetch_as_another_account, "Tidyrig.log", 200),
        ("022", "viewer", fetch_as_another_account, "testbed.static.yaml", 404),
        ("077", "viewer", fetch_as_another_account, "Tidyrig.log", 404),
        # the file server's askers are devices: an ordinary file is fetched,
        # whoever asks; a private one by nobody
        ("022", "file server", fetch_as_another_account, "image.bin", 200),
        ("022", "file server", fetch_as_owner, "image.bin", 200),
        ("022", "file server", fetch_as_owner, "testbed.static.yaml", 404),
        ("022", "file server", fetch_as_another_account, "testbed.static.yaml", 404),
        ("077", "file server", fetch_as_owner, "Tidyrig.log", 404),
    ],
)
def test_a_server_hands_out_what_the_asker_could_read(served_run, umask, server, asker, name, status):
    addresses = served_run(umask)
    assert asker(addresses[server] + name) == status
