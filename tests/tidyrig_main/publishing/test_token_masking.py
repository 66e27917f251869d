"""The two access tokens of a whole `vantu clean` run, over awkward tokens:
a long one is in clear nowhere the run writes (run-info files, archive
members, log lines, the screen, the posted zip, the mail) in any escaped form;
a short one garbles nothing (the archive's copies are the files on disk, the
log reads as written); the services get the tokens themselves."""

import io
import json
import os
import subprocess
import textwrap
import zipfile

import pytest
import yaml
from peers import free_port
from publishing_peers import VIEWER_ANSWERS_SOURCE

RUN_TIMEOUT_SEC = 120
MASK = b"******"
# What the plug-in logs; a short token must leave it as it is.
PLAIN_LINE = "cleaning %s: testbed pubtb in lab on linux"

LONG_TOKENS = [
    pytest.param(r"re.*+?[a-z]{2}(x|y)^$", id="regex characters"),
    pytest.param("back\\slash\\\\token", id="backslashes"),
    pytest.param("quo\"te's-token", id="quotes"),
    pytest.param("Bearer line\nbreak-token", id="line break"),
    pytest.param("jeton-clé-secrète", id="non-ascii"),
    # the command line's bytes, as the interpreter keeps them
    pytest.param("jeton-\udcff-octet-\udce9", id="bytes not utf-8"),
]
SHORT_TOKENS = [
    pytest.param("a", "e", id="one character"),
    pytest.param("in", "on", id="two characters"),
    pytest.param("testbed", "device", id="common word"),
]


def write_lab(root):
    (root / "lab_tokens.py").write_text(
        textwrap.dedent(
            """
            import logging, sys, time, urllib.request
            from vantu.tidyrig.bases import BaseCleaner

            logger = logging.getLogger(__name__)

            VIEWER_ANSWERS

            class Unprintable:
                def __str__(self):
                    raise ValueError("no text")

            class Chatty(BaseCleaner):
                # Logs the command line in every way a plug-in might.
                def clean(self, device):
                    viewer_answers(sys.argv[sys.argv.index("-watchpane_port") + 1])
                    logger.info(PLAIN_LINE, device.name)
                    logger.info("argv %s", sys.argv)
                    logger.info("joined " + " ".join(sys.argv).replace("%", "%%"))
                    try:
                        raise ValueError(sys.argv)
                    except ValueError:
                        logger.exception("refused")
                    # a call that cannot be formatted: the handler reports its arguments
                    logger.info("broken %s %s", " ".join(sys.argv))
                    logger.info("broken mapping %(argv)s %(missing)s", {"argv": sys.argv})
                    # an argument whose text cannot be made, beside a token
                    token = sys.argv[sys.argv.index("-result_postback_token") + 1]
                    logger.info("unprintable %s %s", token, Unprintable())
                    logger.info("unprintable broken %s %s %s", token, Unprintable())
            """
        )
        .replace("PLAIN_LINE", repr(PLAIN_LINE))
        .replace("VIEWER_ANSWERS", VIEWER_ANSWERS_SOURCE)
    )
    (root / "testbed.yaml").write_text("testbed:\n  name: pubtb\ndevices:\n  A: {os: linux}\n")
    (root / "clean.yaml").write_text(
        "cleaners:\n  Chatty:\n    class: lab_tokens.Chatty\n    devices: [A]\ndevices:\n  A: {}\n"
    )


# A token the HTTP client refuses as a header fails every results attempt:
# the run's pauses between them are left out (the module global, set by a
# sitecustomize of the test's own; the folder holds no package of ours).
NO_RETRY_PAUSE = """
import vantu.tidyrig.tidyrig_main as tidyrig_main
tidyrig_main.RESULTRA_UPLOAD_POST_FAILED_WAIT_SEC = 0
"""


@pytest.fixture
def clean_run(tmp_path, tool_env, monkeypatch, service, smtp_server):
    """`clean_run(postback, viewer)`: runs `vantu clean` on a one-device lab
    with both tokens and every publishing peer on 127.0.0.1; gives a record
    of what the run wrote and what the peers got."""

    def run(postback, viewer):
        write_lab(tmp_path)
        (tmp_path / "sitecustomize.py").write_text(NO_RETRY_PAUSE)
        resultra = service(*[(200, {"log_viewer_link": "http://results.local/1"})] * 3)
        arkive = service((200, {"log_viewer_link": "http://arkive.local/1"}))
        callback = service((200, "noted"))
        monkeypatch.setenv("VANTU_LOG_ARCHIVE_URL", arkive.url)
        env = tool_env()
        proc = subprocess.run(
            [
                "vantu", "clean", "-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml",
                "-runinfo_dir", str(tmp_path / "runinfo"), "-archive_dir", str(tmp_path / "archive"),
                "-result_id", "R-1", "-related_id", "J-1",
                "-result_postback_url", resultra.url, "-result_postback_token", postback,
                "-watchpane", "-watchpane_host", "127.0.0.1", "-watchpane_port", str(free_port()),
                "-watchpane_callback_url", callback.url, "-watchpane_callback_token", viewer,
            ],
            cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=RUN_TIMEOUT_SEC,
        )  # fmt: skip
        [runinfo] = [os.path.join(tmp_path / "runinfo", name) for name in os.listdir(tmp_path / "runinfo")]
        [archive] = [os.path.join(d, f) for d, _, files in os.walk(tmp_path / "archive") for f in files]
        return dict(
            proc=proc,
            runinfo=runinfo,
            on_disk={
                os.path.relpath(os.path.join(d, f), runinfo): read(os.path.join(d, f))
                for d, _, files in os.walk(runinfo)
                for f in files
            },
            archived=members(read(archive)),
            posted=[members(resultra.form(i)["archive"][1]) for i in range(len(resultra.requests))],
            resultra=resultra,
            callback=callback,
            mails=[m["data"] for m in smtp_server.messages],
        )

    return run


def read(path):
    with open(path, "rb") as fh:
        return fh.read()


def members(data):
    with zipfile.ZipFile(io.BytesIO(data)) as zf:
        return {info.filename: zf.read(info) for info in zf.infolist() if not info.is_dir()}


def task_logs(run):
    """The task logs of the run and of its forked children."""
    return b"".join(data for name, data in sorted(run["on_disk"].items()) if name.endswith(".log"))


def forms(token):
    """The token and each escaped form a record of it may take, as bytes."""
    found = set()
    for value in (token, token.replace('"', "")):
        found |= {value, repr(value)[1:-1], ascii(value)[1:-1], json.dumps(value)[1:-1], value.replace("'", "''")}
        found.add(json.dumps(value, ensure_ascii=False)[1:-1])
        for unicode in (False, True):
            found.add(yaml.dump(value, default_style='"', width=float("inf"), allow_unicode=unicode).strip()[1:-1])
    # a surrogate escape as the byte it stands for
    return {os.fsencode(form) for form in found}


def carries_header(token):
    """Whether the HTTP client sends the token as a header value."""
    try:
        token.encode("latin-1")
    except UnicodeEncodeError:
        return False
    return "\n" not in token


@pytest.mark.parametrize("postback", LONG_TOKENS)
def test_a_long_token_is_in_clear_nowhere(clean_run, postback):
    viewer = postback[::-1]
    if any("\udc80" <= c <= "\udcff" for c in viewer):
        # the live viewer sends its token as a header: the bytes as latin-1
        viewer = os.fsencode(viewer).decode("latin-1")
    run = clean_run(postback, viewer)
    output = run["proc"].stdout
    # The results step fails only when the HTTP client refuses the header.
    assert run["proc"].returncode == (0 if carries_header(postback) else 1), output.decode(errors="replace")
    texts = {"the screen": output}
    texts.update(("run-info file " + name, data) for name, data in run["on_disk"].items())
    texts.update(("archive member " + name, data) for name, data in run["archived"].items())
    for posted in run["posted"]:
        texts.update(("posted member " + name, data) for name, data in posted.items())
    texts.update(("mail", mail.encode()) for mail in run["mails"])
    for token in (postback, viewer):
        for form in forms(token):
            leaks = [where for where, data in texts.items() if form in data]
            assert not leaks, "%r in clear in %s" % (form, leaks)
    # The plug-in's lines are there, with the tokens masked.
    log = task_logs(run)
    assert (PLAIN_LINE % "A").encode() in log and b"'-result_postback_token', '******'" in log
    assert b" -result_postback_token ****** -watchpane" in log and b"ValueError: [" in log
    assert b"unprintable ****** <unprintable object>" in log
    assert b"Arguments: ('******', '<unprintable object>')" in output
    assert output.count(b"--- Logging error ---") >= 2
    assert b"shorter than" not in log
    # The services get the tokens themselves.
    if carries_header(postback):
        assert [r["headers"]["Authorization"] for r in run["resultra"].requests] == [postback.replace('"', "")]
        assert run["callback"].requests[0]["headers"]["Authorization"] == viewer
    else:
        assert run["resultra"].requests == [] and b"Resultra upload attempt #3 failed" in log


@pytest.mark.parametrize("postback, viewer", SHORT_TOKENS)
def test_a_short_token_garbles_nothing(clean_run, postback, viewer):
    run = clean_run(postback, viewer)
    output = run["proc"].stdout
    assert run["proc"].returncode == 0, output.decode(errors="replace")
    # Copied byte for byte; the task log only grew after the archive was made.
    assert run["archived"] and run["posted"]
    for copies in [run["archived"]] + run["posted"]:
        for name, data in copies.items():
            on_disk = run["on_disk"][name]
            assert on_disk.startswith(data) if name.endswith(".log") else on_disk == data, name
    log, screen = task_logs(run).decode(), output.decode()
    for text in (log, screen):
        assert PLAIN_LINE % "A" in text
    # The command line's records still mask them, and each gets one warning.
    assert "'-result_postback_token', '******'" in screen and "'-watchpane_callback_token', '******'" in screen
    assert "-result_postback_token ****** " in run["on_disk"]["tidyrig_report.yaml"].decode()
    for option in ("-result_postback_token", "-watchpane_callback_token"):
        assert log.count("The token of %s is shorter than 8 characters" % option) == 1
    assert "'-result_postback_token', '******'" in run["on_disk"]["env.txt"].decode()
    # The services get the tokens themselves.
    assert [r["headers"]["Authorization"] for r in run["resultra"].requests] == [postback]
    assert run["callback"].requests[0]["headers"]["Authorization"] == viewer
