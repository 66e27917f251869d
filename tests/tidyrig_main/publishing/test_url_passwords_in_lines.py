"""A URL's password never reaches a line of the run: whatever quotes the URL
(a results URL that cannot be used, a log-archive service that refuses the
upload, a live viewer whose callback fails, a setting that cannot be used, a
failure before the run, a clean's error), the screen, the task log, the report files and the mails
show the URL with its password masked. Real `vantu clean` runs against
peers on 127.0.0.1; the results URLs the service cannot be reached at are
checked at the run driver, whose pauses between attempts are faked (one of
them in a real run too)."""

import os
import subprocess
import textwrap

import pytest
from peers import free_port
from publishing_peers import VIEWER_ANSWERS_SOURCE

RUN_TIMEOUT_SEC = 120
PASSWORD = "S3cretPassw0rd"
TOKEN = "tok-0123456789-abcdef"
RESULTS = ["-result_id", "R-1", "-related_id", "J-1", "-result_postback_token", TOKEN]

# what the run is given ({service}: the address of a peer that answers 500,
# {port}: a free port), the line, as shown, that quotes the URL, and whether
# the report mail quotes it too
SHAPES = [
    pytest.param(
        {"args": RESULTS + ["-result_postback_url", "http://svc:%s@127.0.0.1:99999/up" % PASSWORD]},
        "Resultra upload attempt #3 failed : Failed to parse: http://svc:******@127.0.0.1:99999/up.",
        False,
        id="results URL that does not parse",
    ),
    pytest.param(
        {"env": {"VANTU_LOG_ARCHIVE_URL": "http://arch:%s@{service}" % PASSWORD}},
        "Could not upload to http://arch:******@127.0.0.1:",
        False,
        id="log archive refuses the upload",
    ),
    pytest.param(
        {"env": {"VANTU_LOG_ARCHIVE_URL": "http://{service}/up?access_token=%s&run=7" % PASSWORD}},
        "/up?access_token=******&run=7",
        False,
        id="log archive URL with a token parameter",
    ),
    pytest.param(
        {"env": {"VANTU_LOG_ARCHIVE_URL": "http://%s@{service}/up" % PASSWORD}},
        "Could not upload to http://******@127.0.0.1:",
        False,
        id="log archive URL with a token as its user",
    ),
    pytest.param(
        {"env": {"VANTU_LOG_ARCHIVE_URL": "http://arch:%s'`<x@{service}/up" % PASSWORD}},
        "Could not upload to http://arch:******@127.0.0.1:",
        False,
        id="log archive password holding quotes and escapes",
    ),
    # the HTTP client's parse error quotes the URL, or (newer releases) the
    # user part cut at the "\", without the "@": masked as the run's value
    pytest.param(
        {"env": {"VANTU_LOG_ARCHIVE_URL": "http://arch:%s\\x@{service}/up" % PASSWORD}},
        "Arkive log archive upload attempt failed: Failed to parse: ",
        False,
        id="log archive password holding a backslash",
    ),
    pytest.param(
        {"env": {"VANTU_LOG_ARCHIVE_URL": "http://{service}/archive-uploads"}},
        "Could not upload to http://{service}/archive-uploads - got the following response:",
        False,
        id="log archive URL without a password",
    ),
    pytest.param(
        {
            "args": ["-watchpane", "-watchpane_host", "127.0.0.1", "-watchpane_port", "{port}"]
            + ["-watchpane_callback_url", "http://cb:%s@{service}" % PASSWORD]
        },
        "vantu logs view: callback to http://cb:******@127.0.0.1:",
        False,
        id="viewer callback fails",
    ),
    pytest.param(
        {"env": {"VANTU_LOG_ARCHIVE_URL": "http://arch:%s@127.0.0.1:no-port/up" % PASSWORD}},
        "Setting log_archive_url is 'http://arch:******@127.0.0.1:no-port/up'",
        False,
        id="unusable setting",
    ),
    pytest.param(
        {"args": ["-loglevel", "http://u:%s@h.example.test/" % PASSWORD]},
        "Unknown level: 'HTTP://U:******@H.EXAMPLE.TEST/'",
        True,
        id="early failure",
    ),
    pytest.param(
        {"args": ["-fail_on", "A"]},
        "RuntimeError: no answer from https://admin:******@10.0.0.1/api",
        True,
        id="clean error",
    ),
]


def write_lab(root):
    (root / "lab_urls.py").write_text(
        textwrap.dedent(
            """
            import sys, time, urllib.request
            from vantu.tidyrig.bases import BaseCleaner

            VIEWER_ANSWERS

            class Quoting(BaseCleaner):
                def clean(self, device):
                    if "-watchpane_port" in sys.argv:
                        # the viewer serves once its callback is done
                        viewer_answers(sys.argv[sys.argv.index("-watchpane_port") + 1])
                    if "-fail_on" in sys.argv:
                        raise RuntimeError("no answer from https://admin:PASSWORD@10.0.0.1/api")
            """
        )
        .replace("VIEWER_ANSWERS", VIEWER_ANSWERS_SOURCE)
        .replace("PASSWORD", PASSWORD)
    )
    (root / "testbed.yaml").write_text("testbed:\n  name: urltb\ndevices:\n  A: {os: iosxe}\n")
    (root / "clean.yaml").write_text(
        "cleaners:\n  Q:\n    class: lab_urls.Quoting\n    devices: [A]\ndevices:\n  A: {}\n"
    )


def read_tree(folder):
    texts = {}
    for where, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(where, name)
            with open(path, "rb") as fh:
                texts[os.path.relpath(path, folder)] = fh.read().decode("utf-8", "backslashreplace")
    return texts


@pytest.mark.parametrize("given, shown, mailed", SHAPES)
def test_no_line_of_the_run_shows_a_urls_password(tmp_path, tool_env, service, smtp_server, given, shown, mailed):
    write_lab(tmp_path)
    peer = service()  # answers every request with 500
    fill = {"service": peer.url[len("http://") :], "port": str(free_port())}
    args = [word.format(**fill) for word in given.get("args", [])]
    env = tool_env()
    env.pop("VANTU_LOG_ARCHIVE_URL", None)
    env.update({name: value.format(**fill) for name, value in given.get("env", {}).items()})
    proc = subprocess.run(
        [
            "vantu", "clean", "-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml",
            "-runinfo_dir", str(tmp_path / "runinfo"), "-archive_dir", str(tmp_path / "archive"), *args,
        ],
        cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=RUN_TIMEOUT_SEC,
    )  # fmt: skip
    screen = proc.stdout.decode("utf-8", "backslashreplace")
    assert shown.format(**fill) in screen
    [runinfo] = os.listdir(tmp_path / "runinfo")
    files = read_tree(tmp_path / "runinfo" / runinfo)
    mails = [message["data"] for message in smtp_server.messages]
    assert any(shown in mail for mail in mails) is mailed
    # in any case: a log level is shown in capitals
    leaks = [where for where, text in [("screen", screen)] + list(files.items()) if PASSWORD.lower() in text.lower()]
    leaks += ["mail %d" % i for i, text in enumerate(mails) if PASSWORD.lower() in text.lower()]
    assert leaks == []
    assert "Tidyrig.log" in files


# Results URLs the run cannot post to: the same check at the run driver, its
# pauses between attempts faked (a real run waits them out for nothing). The
# driver is built from the command line, which sets up the run's task log
# and its masking.
RESULTS_URLS = [
    pytest.param("htp://svc:%s@{service}" % PASSWORD, "htp://svc:******@127.0.0.1:", id="scheme typo"),
    pytest.param("http://svc:%s@/up" % PASSWORD, "http://svc:******@/up", id="no host"),
    pytest.param(
        "http://127.0.0.1:99999/up?token=%s" % PASSWORD,
        "Failed to parse: http://127.0.0.1:99999/up?token=******.",
        id="token parameter",
    ),
]


@pytest.mark.parametrize("url, shown", RESULTS_URLS)
def test_the_task_log_quotes_a_results_url_masked(lab, argv, build, monkeypatch, service, fake_time, url, shown):
    monkeypatch.chdir(lab)
    peer = service()  # answers every request with 500
    url = url.format(service=peer.url[len("http://") :])
    lab_args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-runinfo_dir", str(lab / "runinfo")]
    argv("vantu", *lab_args, *RESULTS, "-result_postback_url", url)
    driver = build(commandline=True)
    with pytest.raises(Exception, match="^Resultra results upload failed.$"):
        driver.upload_results_to_resultra_if_required()
    assert fake_time.pauses == [1, 1, 1]
    with open(os.path.join(driver.runinfo_dir, "Tidyrig.log"), encoding="utf-8") as fh:
        log = fh.read()
    assert "Resultra upload attempt #3 failed" in log and shown in log
    assert PASSWORD.lower() not in log.lower()
