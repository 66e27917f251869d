"""A whole clean run through the `vantu` command, with every publishing step
talking to real peers on 127.0.0.1; no token of the run leaks into what it
publishes."""

import io
import os
import signal
import socket
import subprocess
import sys
import textwrap
import zipfile

import pytest
from peers import free_port, wait_for
from publishing_peers import VIEWER_ANSWERS_SOURCE

RUN_TIMEOUT_SEC = 120
POSTBACK_TOKEN = "pbtok-0123456789-abcdef"
VIEWER_TOKEN = "cbtok-9876543210-fedcba"


def write_lab(root):
    (root / "lab_publish.py").write_text(
        textwrap.dedent(
            """
            import logging, os, sys, time, urllib.request
            from vantu.tidyrig.bases import BaseCleaner

            VIEWER_ANSWERS

            class Chatty(BaseCleaner):
                # A plug-in that logs the whole command line, tokens and all.
                def clean(self, device):
                    viewer_answers(sys.argv[sys.argv.index("-watchpane_port") + 1])
                    logging.getLogger(__name__).info("cleaning %s for %s", device.name, " ".join(sys.argv))
                    if device.name in sys.argv[sys.argv.index("-fail_on") + 1 :]:
                        raise RuntimeError("device %s refused its configuration" % device.name)
                    if "-hold" in sys.argv:
                        # until the test lets go (the run is interrupted meanwhile)
                        open("holding-" + device.name, "w").close()
                        deadline = time.monotonic() + 30
                        while not os.path.exists("release") and time.monotonic() < deadline:
                            time.sleep(0.05)
            """
        ).replace("VIEWER_ANSWERS", VIEWER_ANSWERS_SOURCE)
    )
    (root / "testbed.yaml").write_text("testbed:\n  name: pubtb\ndevices:\n  A: {os: iosxe}\n  B: {os: nxos}\n")
    (root / "clean.yaml").write_text(
        "cleaners:\n  Chatty:\n    class: lab_publish.Chatty\n    devices: [A, B]\ndevices:\n  A: {}\n  B: {}\n"
    )


def all_entries(data):
    with zipfile.ZipFile(io.BytesIO(data)) as zf:
        return b"".join(zf.read(name) for name in zf.namelist())


def start_clean(tmp_path, monkeypatch, service, *extra):
    """Starts `vantu clean` on a two-device lab with every publishing step
    pointed at a peer; gives the process and the peers."""
    write_lab(tmp_path)
    peers = dict(
        resultra=service((200, {"log_viewer_link": "http://results.local/1"})),
        arkive=service((200, {"log_viewer_link": "http://arkive.local/1"})),
        callback=service((200, "noted")),
        port=free_port(),
        archive_dir=tmp_path / "archive",
    )
    monkeypatch.setenv("VANTU_LOG_ARCHIVE_URL", peers["arkive"].url)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    vantu = bin_dir / "vantu"
    vantu.write_text("#!%s\nimport sys\nfrom vantu.cli import main\nsys.exit(main())\n" % sys.executable)
    vantu.chmod(0o755)
    env = dict(os.environ)
    env["PATH"] = str(bin_dir) + os.pathsep + env.get("PATH", "")
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path)] + [p for p in sys.path if p])
    env["LOGNAME"] = env["USER"] = "carol"
    proc = subprocess.Popen(
        [
            "vantu", "clean",
            "-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml",
            "-runinfo_dir", str(tmp_path / "runinfo"), "-archive_dir", str(peers["archive_dir"]),
            "-result_id", "R-1", "-related_id", "J-1",
            "-result_postback_url", peers["resultra"].url, "-result_postback_token", "Bearer", POSTBACK_TOKEN,
            "-watchpane", "-watchpane_host", "127.0.0.1", "-watchpane_port", str(peers["port"]),
            "-watchpane_callback_url", peers["callback"].url, "-watchpane_callback_token", VIEWER_TOKEN,
            *extra,
        ],
        cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
    )  # fmt: skip
    return proc, peers


def run_clean(tmp_path, monkeypatch, service, *fail_on):
    """Runs the clean to its end; gives the process (its output in
    `stdout`) and the peers."""
    proc, peers = start_clean(tmp_path, monkeypatch, service, "-fail_on", *fail_on)
    proc.stdout_data = proc.communicate(timeout=RUN_TIMEOUT_SEC)[0]
    return proc, peers


def the_archive(archive_dir):
    archives = [os.path.join(d, f) for d, _, files in os.walk(archive_dir) for f in files]
    assert len(archives) == 1 and archives[0].endswith(".zip")  # one, under its real name only
    with open(archives[0], "rb") as fh:
        return fh.read()


def viewer_is_gone(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def test_clean_run_publishes_everything_and_leaks_no_token(tmp_path, smtp_server, service, monkeypatch):
    proc, peers = run_clean(tmp_path, monkeypatch, service)
    output = proc.stdout_data
    assert proc.returncode == 0, output.decode(errors="replace")
    # Only the plug-in's own lines show the tokens.
    ours = b"\n".join(line for line in output.splitlines() if b"cleaning " not in line)
    for token in (POSTBACK_TOKEN, VIEWER_TOKEN):
        assert token.encode() not in ours

    archived = the_archive(peers["archive_dir"])
    assert b"cleaning A for" in all_entries(archived)
    # The results service got the zip, with the token only in its header.
    [posted] = peers["resultra"].requests
    assert posted["headers"]["Authorization"] == "Bearer " + POSTBACK_TOKEN
    results_zip = peers["resultra"].form()["archive"][1]
    # The log archive got the same archive file.
    assert peers["arkive"].form()["archive"][1] == archived
    # The viewer called back with its own token, and is gone after the run.
    assert peers["callback"].requests[0]["headers"]["Authorization"] == VIEWER_TOKEN
    assert viewer_is_gone(peers["port"])

    [mail] = smtp_server.messages
    assert mail["to"] == ["carol@localhost"]
    assert "Subject: vantu Report\r\n" in mail["data"]
    assert "http://arkive.local/1" in mail["data"] and "Task Result Summary" in mail["data"]

    for token in (POSTBACK_TOKEN, VIEWER_TOKEN):
        for published in (archived, all_entries(archived), results_zip, all_entries(results_zip)):
            assert token.encode() not in published
        assert token not in mail["data"]


def test_failed_clean_still_publishes(tmp_path, smtp_server, service, monkeypatch):
    proc, peers = run_clean(tmp_path, monkeypatch, service, "B")
    assert proc.returncode == 1, proc.stdout_data.decode(errors="replace")
    assert b"cleaning A for" in all_entries(the_archive(peers["archive_dir"]))
    assert len(peers["resultra"].requests) == 1 and len(peers["arkive"].requests) == 1
    assert viewer_is_gone(peers["port"])
    [mail] = smtp_server.messages
    assert "Subject: vantu Report -- Error\r\n" in mail["data"]
    assert "!!! Plugin Exceptions !!!" in mail["data"]
    assert "Clean failed on device(s): B" in mail["data"]
    assert "RuntimeError: device B refused its configuration" in mail["data"]  # in the task details
    assert POSTBACK_TOKEN not in mail["data"] and VIEWER_TOKEN not in mail["data"]


# Control-C, or SIGTERM from outside (a job scheduler, kill): the tool hears it
@pytest.mark.parametrize(
    "signum, line",
    [
        (signal.SIGINT, "The run was interrupted by Control-C"),
        (signal.SIGTERM, "The run was sent SIGTERM"),
    ],
    ids=["control-c", "sigterm"],
)
def test_interrupt_during_the_clean_ends_the_viewer_and_publishes_only_the_archive(
    tmp_path, smtp_server, service, monkeypatch, signum, line
):
    proc, peers = start_clean(tmp_path, monkeypatch, service, "-fail_on", "-hold")
    try:
        wait_for(lambda: peers["callback"].requests, timeout=RUN_TIMEOUT_SEC, what="the viewer's callback")
        # the interrupt comes while the devices are being cleaned
        wait_for(
            lambda: all((tmp_path / f"holding-{name}").exists() for name in "AB"),
            timeout=RUN_TIMEOUT_SEC,
            what="both devices in their clean",
        )
        proc.send_signal(signum)
        output = proc.communicate(timeout=RUN_TIMEOUT_SEC)[0].decode(errors="replace")
    finally:
        (tmp_path / "release").write_text("")
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 1, output
    skipped = ": it ends with status 1, without the results upload, the log-archive upload and the report mail."
    assert "-ERROR: %s%s\n" % (line, skipped) in output, output
    assert "Traceback" not in output and "KeyboardInterrupt" not in output, output
    assert viewer_is_gone(peers["port"])
    the_archive(peers["archive_dir"])
    assert peers["resultra"].requests == [] and peers["arkive"].requests == [] and smtp_server.messages == []
