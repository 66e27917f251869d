"""The run's phases and exit status: each guarded phase's failure, the mail
with the latest failure text, the gates of the uploads and the mail, the
file-transfer servers and the temporary log directory on every way out."""

import errno
import http.client
import io
import logging
import os
import signal
import sys
import time

import pytest

from vantu.tidyrig import tidyrig_main as tm


@pytest.fixture
def driver(argv, publishing, monkeypatch):
    """A clean-only driver whose launch, clean and teardown are recorded."""
    argv("tidyrig")
    made = tm.TidyrigMain(no_mail=False)
    steps = []
    made.steps = steps
    made.fail = {}

    def step(name):
        def method():
            steps.append(name)
            error = made.fail.get(name)
            if error is not None:
                raise error

        return method

    for name in (
        "launch_dynamic_topology_if_required",
        "do_clean_if_required",
        "teardown_dynamic_topology_if_required",
    ):
        setattr(made, name, step(name))
    yield made
    made.cleanup()


MAIL_STEP = "send_detailed_clean_email_report_to_user"


def mail_args(publishing):
    return [args for name, args in publishing.calls if name == MAIL_STEP]


def test_nothing_fails(driver, publishing):
    assert driver.run(parser=object()) == 0
    assert driver.steps == [
        "launch_dynamic_topology_if_required",
        "do_clean_if_required",
        "teardown_dynamic_topology_if_required",
    ]
    assert publishing.names() == [
        "upload_results_to_resultra_if_required",
        "upload_results_to_arkive",
        "send_detailed_clean_email_report_to_user",
    ]
    assert mail_args(publishing) == [(None, "")]
    assert not os.path.exists(driver.tmplogdir.name)


def test_failed_launch_skips_the_clean_and_publishes(driver, publishing):
    driver.fail["launch_dynamic_topology_if_required"] = RuntimeError("launch broke")
    assert driver.run() == 1
    assert "do_clean_if_required" not in driver.steps and "teardown_dynamic_topology_if_required" in driver.steps
    ((response, text),) = mail_args(publishing)
    assert "RuntimeError: launch broke" in text


def test_mail_carries_the_latest_failure(driver, publishing):
    driver.fail["launch_dynamic_topology_if_required"] = RuntimeError("launch broke")
    driver.fail["teardown_dynamic_topology_if_required"] = RuntimeError("teardown broke")
    assert driver.run() == 1
    ((response, text),) = mail_args(publishing)
    assert "teardown broke" in text and "launch broke" not in text


SIGTERM_LINE = "The run was sent SIGTERM: it ends with status 1"
CONTROL_C_LINE = "The run was interrupted by Control-C: it ends with status 1"
RESULTS, ARKIVE, MAIL = "upload_results_to_resultra_if_required", "upload_results_to_arkive", MAIL_STEP
ALL_SKIPPED = ", without the results upload, the log-archive upload and the report mail."


def sigterm():
    """SIGTERM from outside, heard at once by the handler the run set."""
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(10)  # the handler's interrupt ends this wait
    raise AssertionError("SIGTERM was not heard")


def control_c():
    raise KeyboardInterrupt


# Where the interrupt lands, what the run still does of publishing, and the
# tail of its one line. The archive is made in every case (by the results
# step, or alone when that step is skipped).
@pytest.mark.parametrize(
    "where, published, tail",
    [
        ("do_clean_if_required", ["generate_archive_file"], ALL_SKIPPED),
        ("teardown_dynamic_topology_if_required", ["generate_archive_file"], ALL_SKIPPED),
        # interrupted in the results step: the results were not posted
        (RESULTS, [], ALL_SKIPPED),
        (ARKIVE, [RESULTS], ", without the report mail."),
        (MAIL, [RESULTS, ARKIVE], "."),
    ],
    ids=["clean", "teardown", "results", "log-archive", "mail"],
)
@pytest.mark.parametrize(
    "how, line", [(control_c, CONTROL_C_LINE), (sigterm, SIGTERM_LINE)], ids=["control-c", "sigterm"]
)
def test_an_interrupt_ends_the_run_without_a_further_network_step(
    driver, publishing, monkeypatch, caplog, where, published, tail, how, line
):
    monkeypatch.setattr(tm, "INTERNAL", True)
    driver.result_postback_token = "a-token-of-the-run"
    setattr(driver, where, lambda *args: how())
    with caplog.at_level(logging.INFO, logger="vantu.tidyrig.tidyrig_main"):
        assert driver.run() == 1
    # the topology is still torn down
    assert "teardown_dynamic_topology_if_required" in driver.steps or where.startswith("teardown")
    assert publishing.names() == published
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR] == [line + tail]
    assert not os.path.exists(driver.tmplogdir.name)


class LosingStream(io.RawIOBase):
    """A stream whose close fails as a full disk makes it fail."""

    def close(self):
        raise OSError(errno.ENOSPC, "No space left on device")


def half_made_answer(error):
    """`error` lands in an HTTP answer's constructor before it has its stream."""

    class Socket:
        def makefile(self, mode):
            raise error

    http.client.HTTPResponse(Socket())


def holding_a_losing_stream(error):
    stream = LosingStream()  # noqa: F841 (collected when the error is let go)
    raise error


# Python reports a stream's failed close when it collects it from 3.13 on
# (before, it dropped the error in silence).
REPORTS_CLOSES = sys.version_info >= (3, 13)


@pytest.mark.parametrize(
    "phase, error, reported",
    [
        (half_made_answer, KeyboardInterrupt, []),
        # guards: without an interrupt, and any other failed close, the
        # report goes where it went
        (half_made_answer, RuntimeError, ["AttributeError"]),
        (holding_a_losing_stream, KeyboardInterrupt, ["OSError"]),
    ],
    ids=["half-made-by-the-interrupt", "half-made-by-an-error", "close-failed-after-the-interrupt"],
)
def test_a_stream_the_interrupt_left_half_made_is_not_reported_on_the_screen(
    driver, monkeypatch, caplog, phase, error, reported
):
    seen = []
    hook = lambda report: seen.append(type(report.exc_value).__name__)  # noqa: E731
    monkeypatch.setattr(sys, "unraisablehook", hook)
    driver.do_clean_if_required = lambda: phase(error)
    with caplog.at_level(logging.DEBUG, logger="vantu.tidyrig.tidyrig_main"):
        assert driver.run() == 1
    assert seen == (reported if REPORTS_CLOSES else [])
    quieted = "A stream the interrupt left half made failed its close:" in caplog.messages
    assert quieted == (REPORTS_CLOSES and not reported)
    assert sys.unraisablehook is hook


@pytest.mark.parametrize(
    "token, internal, no_mail, published, tail",
    [
        # only the steps the run would have taken are named; without a
        # token the results step only makes the archive, and runs
        (None, True, False, [RESULTS], ", without the log-archive upload and the report mail."),
        ("a-token-of-the-run", False, True, ["generate_archive_file"], ", without the results upload."),
        (None, False, True, [RESULTS], "."),
    ],
    ids=["no-token", "no-log-archive-no-mail", "nothing-to-skip"],
)
def test_the_line_names_only_the_steps_the_run_would_have_taken(
    driver, publishing, monkeypatch, caplog, token, internal, no_mail, published, tail
):
    monkeypatch.setattr(tm, "INTERNAL", internal)
    driver.result_postback_token, driver.no_mail = token, no_mail
    driver.fail["do_clean_if_required"] = KeyboardInterrupt()
    with caplog.at_level(logging.ERROR, logger="vantu.tidyrig.tidyrig_main"):
        assert driver.run() == 1
    assert caplog.messages == [CONTROL_C_LINE + tail]
    assert publishing.names() == published


def test_log_archive_gate_and_response(driver, publishing, monkeypatch):
    monkeypatch.setattr(tm, "INTERNAL", True)
    publishing.response = "response"
    assert driver.run() == 0
    assert mail_args(publishing) == [("response", "")]


def test_log_archive_failure(driver, publishing, monkeypatch):
    monkeypatch.setattr(tm, "INTERNAL", True)
    publishing.fail["upload_results_to_arkive"] = ValueError("no JSON body")
    assert driver.run() == 1
    ((response, text),) = mail_args(publishing)
    assert response is None and "no JSON body" in text


@pytest.mark.parametrize("internal, no_upload", [(False, False), (True, True)])
def test_log_archive_skipped(driver, publishing, monkeypatch, internal, no_upload):
    monkeypatch.setattr(tm, "INTERNAL", internal)
    driver.no_upload = no_upload
    driver.run()
    assert "upload_results_to_arkive" not in publishing.names()


def test_no_mail(driver, publishing):
    driver.no_mail = True
    assert driver.run() == 0
    assert mail_args(publishing) == []


def test_failed_mail_is_only_logged(driver, publishing, caplog):
    publishing.fail["send_detailed_clean_email_report_to_user"] = ConnectionRefusedError("no SMTP")
    with caplog.at_level(logging.ERROR, logger="vantu.tidyrig.tidyrig_main"):
        assert driver.run() == 0
    assert caplog.messages[-2:] == ["Failed to send email.", "no SMTP"]


class Server:
    def __init__(self, log, name, error=None):
        self.log, self.name, self.error = log, name, error

    def __exit__(self, *args):
        assert args == ()
        self.log.append(self.name)
        if self.error:
            raise self.error


@pytest.fixture
def servers(monkeypatch, driver):
    log = []
    started = []

    def start_servers(testbed, runinfo_dir):
        started.append((testbed, runinfo_dir))
        return [Server(log, "first", OSError("port busy")), Server(log, "second")]

    monkeypatch.setattr(tm, "start_servers", start_servers)
    return log, started


def test_file_servers_all_stopped(driver, servers, caplog):
    log, started = servers
    with caplog.at_level(logging.WARNING, logger="vantu.tidyrig.tidyrig_main"):
        assert driver.run() == 0
    assert started == [(driver.testbed, None)] and log == ["first", "second"]
    (record,) = [r for r in caplog.records if r.getMessage() == "Issue stopping file server:"]
    assert record.exc_info and "port busy" in str(record.exc_info[1])


def test_file_servers_stopped_when_the_mail_is_interrupted(driver, publishing, servers):
    publishing.fail[MAIL_STEP] = KeyboardInterrupt()
    assert driver.run() == 1
    log, _ = servers
    assert log == ["first", "second"] and not os.path.exists(driver.tmplogdir.name)


def test_no_servers_without_testbed_servers(driver, servers):
    class Bare:
        @property
        def servers(self):
            raise RuntimeError("cannot tell")

    driver.testbed = Bare()
    assert driver.run() == 0
    assert servers[1] == []


def test_an_interrupt_while_asking_for_the_testbed_servers_ends_the_run(driver, servers):
    class Interrupting:
        @property
        def servers(self):
            raise KeyboardInterrupt

    driver.testbed = Interrupting()
    with pytest.raises(KeyboardInterrupt):
        driver.run()
    assert servers[1] == [] and driver.steps == []


def test_failing_server_start_ends_the_run_but_cleans_up(driver, publishing, monkeypatch):
    def broken(testbed, runinfo_dir):
        raise OSError("cannot start")

    monkeypatch.setattr(tm, "start_servers", broken)
    with pytest.raises(OSError):
        driver.run()
    assert driver.steps == [] and publishing.calls == []
    assert not os.path.exists(driver.tmplogdir.name)


def break_cleanup(driver):
    """The next removal of the temporary log directory removes it, then
    fails; later ones are the real one."""
    real = driver.cleanup

    def cleanup():
        del driver.cleanup
        real()
        raise OSError("cleanup broke")

    driver.cleanup = cleanup


@pytest.mark.parametrize("escapes", ["mail", "server stop"])
def test_error_that_escapes_the_run_wins_over_a_failed_cleanup(driver, publishing, monkeypatch, unraisable, escapes):
    """An exit request in the mail (all steps after it still run) or Control-C
    in a server's stop (the directory is still removed): it leaves the run;
    the removal's failure is reported as unraisable."""
    log = []
    interrupting = KeyboardInterrupt() if escapes == "server stop" else None
    monkeypatch.setattr(tm, "start_servers", lambda testbed, runinfo_dir: [Server(log, "only", interrupting)])
    escaping = KeyboardInterrupt if escapes == "server stop" else SystemExit
    if escapes == "mail":
        publishing.fail[MAIL_STEP] = SystemExit(3)
    break_cleanup(driver)
    with pytest.raises(escaping):
        driver.run()
    assert [type(error) for error in unraisable] == [OSError]
    assert log == ["only"] and not os.path.exists(driver.tmplogdir.name)
