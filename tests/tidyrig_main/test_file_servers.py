"""The file-transfer servers stand-in: a dynamic HTTP server of the testbed
serves the run-info directory on 127.0.0.1 for the run and is stopped (its
child reaped) at the end, also when the run's mail is interrupted."""

import urllib.request

import pytest
from fablio.libs.filetransferutils.fileserver.plugin import start_servers

from vantu.tidyrig import tidyrig_main as tm
from vantu.topology.base import Testbed


def fetch(server, name):
    with urllib.request.urlopen("http://%s:%d/%s" % (server.address, server.port, name), timeout=10) as answer:
        return answer.read()


def test_dynamic_http_server_serves_and_stops(tmp_path):
    # a folder and an image as a lab makes them: every account may read them
    served = tmp_path / "served"
    served.mkdir(mode=0o755)
    served.chmod(0o755)
    (served / "image.bin").write_bytes(b"\x00image")
    (served / "image.bin").chmod(0o644)
    testbed = Testbed(
        servers={"files": {"dynamic": True, "protocol": "http"}, "static": {"address": "10.0.0.1"}, "other": None}
    )
    (server,) = start_servers(testbed, str(served))
    try:
        assert fetch(server, "image.bin") == b"\x00image"
        assert testbed.servers["files"]["port"] == server.port and testbed.servers["files"]["address"] == "127.0.0.1"
    finally:
        server.__exit__()
    with pytest.raises(OSError):
        fetch(server, "image.bin")


def test_run_stops_the_servers(argv, publishing, lab, tmp_path, monkeypatch):
    (lab / "testbed.yaml").write_text(
        (lab / "testbed.yaml")
        .read_text()
        .replace(
            "testbed:\n  name: tb\n", "testbed:\n  name: tb\n  servers:\n    files: {dynamic: true, protocol: http}\n"
        )
    )
    argv(
        "tidyrig",
        "-testbed_file",
        str(lab / "testbed.yaml"),
        "-clean_file",
        str(lab / "clean.yaml"),
        "-runinfo_dir",
        str(tmp_path / "runs"),
    )
    driver = tm.TidyrigMain(commandline=True)
    seen = []

    def clean(self):
        entry = self.testbed.servers["files"]
        with urllib.request.urlopen("http://127.0.0.1:%d/Tidyrig.log" % entry["port"], timeout=10) as answer:
            seen.append(answer.status)

    monkeypatch.setattr(tm.TidyrigMain, "do_clean_if_required", clean)
    # Control-C in the run's last step ends the run; the servers still stop
    publishing.fail["send_detailed_clean_email_report_to_user"] = KeyboardInterrupt()
    assert driver.run() == 1
    assert seen == [200]
    # the autouse guard fails the test if the server's child is left
