"""The log-archive upload through the framework's uploader, against a real
HTTP service on 127.0.0.1."""

import logging
import os

import pytest

from vantu.tidyrig import tidyrig_main

LOGGER = "vantu.tidyrig.tidyrig_main"


def messages(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def arkive(service, monkeypatch, caplog):
    """`arkive(*answers)`: the log-archive service the uploader posts to."""
    caplog.set_level(logging.INFO, logger=LOGGER)

    def start(*answers):
        svc = service(*answers)
        monkeypatch.setenv("VANTU_LOG_ARCHIVE_URL", svc.url)
        return svc

    return start


def test_uploader_is_bound_at_load():
    assert tidyrig_main.INTERNAL is True
    from vantu.zarvik.uploadarkive import upload_via_rest

    assert tidyrig_main.upload_via_rest is upload_via_rest


def test_accepted_upload_with_link(make_driver, arkive, caplog):
    svc = arkive((200, {"log_viewer_link": "http://arkive.local/view/7"}))
    driver = make_driver()
    response = driver.upload_results_to_arkive()
    assert response.ok and response.json()["log_viewer_link"] == "http://arkive.local/view/7"
    assert messages(caplog) == [(logging.INFO, "Log archive successfully uploaded to: http://arkive.local/view/7")]
    form = svc.form()
    assert form["archive"][0] == os.path.basename(driver.archive_name)
    with open(driver.archive_name, "rb") as fh:
        assert form["archive"][1] == fh.read()


@pytest.mark.parametrize("body", [{}, {"log_viewer_link": None}, "<html>stored</html>", ["no", "mapping"]])
def test_accepted_upload_without_link_keeps_its_answer(make_driver, arkive, caplog, monkeypatch, body):
    """The line names where the archive went instead, its password masked."""
    svc = arkive((200, body))
    monkeypatch.setenv("VANTU_LOG_ARCHIVE_URL", svc.url.replace("http://", "http://arch:S3cret@"))
    response = make_driver().upload_results_to_arkive()
    assert response is not None and response.ok
    shown = svc.url.replace("http://", "http://arch:******@")
    assert messages(caplog) == [(logging.INFO, "Log archive successfully uploaded to: " + shown)]


class BareAnswer:
    """An uploader's answer with only what the step reads of it."""

    def __init__(self, status_code, body):
        self.status_code, self.reason, self._body = status_code, "Whatever", body
        self.ok = 200 <= status_code < 300
        self.url = "http://arkive.local/upload"

    def json(self):
        if self._body is None:
            raise ValueError("not JSON")
        return self._body


@pytest.mark.parametrize(
    "answer, lines",
    [
        (
            BareAnswer(200, {"log_viewer_link": "http://arkive.local/view/3"}),
            [(logging.INFO, "Log archive successfully uploaded to: http://arkive.local/view/3")],
        ),
        (BareAnswer(201, None), [(logging.INFO, "Log archive successfully uploaded to: http://arkive.local/upload")]),
        (
            BareAnswer(503, None),
            [
                (logging.ERROR, "Could not upload to http://arkive.local/upload - got the following response:"),
                (logging.ERROR, "503 - Whatever"),
            ],
        ),
    ],
    ids=["link", "no-link", "refused"],
)
def test_an_answer_with_only_what_the_step_reads(make_driver, monkeypatch, caplog, answer, lines):
    """An uploader of the framework may give an answer that is no requests
    response: one that does not say whether it was read whole was."""
    caplog.set_level(logging.INFO, logger=LOGGER)
    monkeypatch.setattr(tidyrig_main, "upload_via_rest", lambda path: answer)
    assert make_driver().upload_results_to_arkive() is answer
    assert messages(caplog) == lines


@pytest.mark.parametrize("password", [False, True], ids=["plain-url", "url-with-password"])
def test_refused_answer_is_logged_and_returned(make_driver, arkive, caplog, monkeypatch, password):
    """Its URL shown as the accepted one's is: password masked in the line
    itself, not left to a log filter."""
    svc = arkive((503, "down for maintenance"))
    if password:
        monkeypatch.setenv("VANTU_LOG_ARCHIVE_URL", svc.url.replace("http://", "http://arch:S3cret@"))
    response = make_driver().upload_results_to_arkive()
    assert response is not None and not response
    shown = svc.url.replace("http://", "http://arch:******@") if password else svc.url
    assert messages(caplog) == [
        (logging.ERROR, "Could not upload to %s - got the following response:" % shown),
        (logging.ERROR, "503 - Service Unavailable"),
    ]


def test_unreachable_service_gives_none(make_driver, monkeypatch, refused_url, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    monkeypatch.setenv("VANTU_LOG_ARCHIVE_URL", refused_url)
    assert make_driver().upload_results_to_arkive() is None
    [(level, text)] = messages(caplog)
    assert level == logging.WARNING and text.startswith("Arkive log archive upload attempt failed: ")


def test_without_runinfo_the_uploader_gets_none(make_driver, arkive, caplog):
    svc = arkive((200, {}))
    assert make_driver(runinfo_dir=None).upload_results_to_arkive() is None
    assert messages(caplog) == [(logging.WARNING, "Arkive log archive upload attempt failed: no archive to upload")]
    assert svc.requests == []


def test_archive_is_tried_again_when_the_first_step_got_none(make_driver, arkive, tmp_path):
    arkive((200, {}))
    driver = make_driver(archive_dir=None)
    driver.upload_results_to_resultra_if_required()
    assert driver.archive_name is None
    driver.archive_dir = str(tmp_path / "later")
    assert driver.upload_results_to_arkive().ok
    assert driver.archive_name.startswith(str(tmp_path / "later"))


def test_interrupt_in_the_uploader_reaches_the_caller(make_driver, monkeypatch):
    def interrupted(path):
        raise KeyboardInterrupt

    monkeypatch.setattr(tidyrig_main, "upload_via_rest", interrupted)
    with pytest.raises(KeyboardInterrupt):
        make_driver().upload_results_to_arkive()
