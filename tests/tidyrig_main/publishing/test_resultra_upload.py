"""The results-service upload: a real HTTP service on 127.0.0.1 with
scripted answers."""

import io
import logging
import os
import zipfile

import pytest

LOGGER = "vantu.tidyrig.tidyrig_main"


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


@pytest.fixture
def upload(make_driver, caplog, fake_time):
    """A driver set up for an upload to `url`; caplog records the module's
    debug lines."""

    def make(url, **members):
        preset = dict(result_postback_url=url, result_postback_token="tok", result_id="R-42", related_id="J-7")
        preset.update(members)
        caplog.set_level(logging.DEBUG, logger=LOGGER)
        return make_driver(**preset)

    return make


def test_without_token_nothing_is_posted_but_the_archive_is_made(make_driver, service, caplog):
    svc = service()
    driver = make_driver(result_postback_url=svc.url)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert driver.upload_results_to_resultra_if_required() is None
    assert svc.requests == []
    assert messages(caplog) == []
    assert os.path.isfile(driver.archive_name)
    driver.result_postback_token = None
    os.remove(driver.archive_name)
    driver.upload_results_to_resultra_if_required()
    assert svc.requests == []


def test_other_attribute_errors_are_not_taken_for_a_missing_token(make_driver):
    driver = make_driver(result_postback_token="tok")
    del driver.no_archive_subdir  # a member the archive needs
    with pytest.raises(AttributeError, match="no_archive_subdir"):
        driver.upload_results_to_resultra_if_required()
    driver = make_driver()
    del driver.no_logdir
    with pytest.raises(AttributeError, match="no_logdir"):
        driver.upload_results_to_resultra_if_required()


def test_accepted_upload_posts_the_form_and_the_zip(upload, service, caplog, fake_time):
    svc = service((200, {"log_viewer_link": "http://logs.example/R-42"}))
    driver = upload(svc.url, result_postback_token='Bearer "abc" def')
    assert driver.upload_results_to_resultra_if_required() is None
    assert len(svc.requests) == 1
    request = svc.requests[0]
    assert request["path"] == "/upload"
    assert request["headers"]["Authorization"] == "Bearer abc def"
    form = svc.form()
    assert list(form) == ["result_id", "related_id", "time_stamp", "archive"]
    assert form["result_id"][1] == "R-42" and form["related_id"][1] == "J-7"
    assert form["time_stamp"][1].isdigit()
    assert form["archive"][0] == "archive"
    with zipfile.ZipFile(io.BytesIO(form["archive"][1])) as zf:
        assert zf.read("Tidyrig.log") == b"clean started\n"
    assert messages(caplog, logging.INFO) == [
        "Resultra upload succeeded for result R-42.  Log viewer link : http://logs.example/R-42"
    ]
    debug = messages(caplog, logging.DEBUG)
    assert debug[0] == "Attempting upload for Resultra result R-42 ..."
    assert debug[1].startswith("data = {'result_id': 'R-42', 'related_id': 'J-7', 'time_stamp': '")
    assert debug[2].startswith("auth_header = {'Authorization': '") and "abc" not in debug[2]
    assert fake_time.pauses == []


def test_non_ok_then_ok_retries_once_after_a_pause(upload, service, caplog, fake_time):
    svc = service((500, "service busy"), (200, "thanks, not JSON"))
    driver = upload(svc.url)
    driver.upload_results_to_resultra_if_required()
    assert len(svc.requests) == 2
    assert messages(caplog, logging.WARNING) == ["Resultra upload attempt 1 : non-OK response 500 : service busy"]
    assert messages(caplog, logging.INFO) == ["Resultra upload succeeded for result R-42."]
    assert fake_time.pauses == [1]
    stamps = [int(svc.form(i)["time_stamp"][1]) for i in range(2)]
    assert stamps[1] - stamps[0] >= 1


@pytest.mark.parametrize("answer", [{}, {"log_viewer_link": ""}, {"other": 1}, ["a", "list"]])
def test_accepted_answer_without_a_link(upload, service, caplog, answer):
    svc = service((201, answer))
    upload(svc.url).upload_results_to_resultra_if_required()
    assert messages(caplog, logging.INFO) == ["Resultra upload succeeded for result R-42."]


def test_three_refused_connections_fail_the_step(upload, refused_url, caplog, fake_time):
    driver = upload(refused_url)
    with pytest.raises(Exception) as raised:
        driver.upload_results_to_resultra_if_required()
    assert type(raised.value) is Exception
    assert str(raised.value) == "Resultra results upload failed."
    warnings = messages(caplog, logging.WARNING)
    assert [w.split(" failed : ")[0] for w in warnings] == ["Resultra upload attempt #%d" % n for n in (1, 2, 3)]
    assert all(w.endswith(".") and "Connection refused" in w for w in warnings)
    assert fake_time.pauses == [1, 1, 1]


def test_missing_url_or_related_id_count_as_failed_attempts(make_driver, service, caplog, fake_time):
    svc = service()
    caplog.set_level(logging.WARNING, logger=LOGGER)
    driver = make_driver(result_postback_token="tok", related_id="J")
    with pytest.raises(Exception, match="Resultra results upload failed."):
        driver.upload_results_to_resultra_if_required()
    assert len(messages(caplog, logging.WARNING)) == 3
    assert "result_postback_url" in messages(caplog, logging.WARNING)[0]
    caplog.clear()
    driver = make_driver(result_postback_token="tok", result_postback_url=svc.url)
    with pytest.raises(Exception, match="Resultra results upload failed."):
        driver.upload_results_to_resultra_if_required()
    assert "related_id" in messages(caplog, logging.WARNING)[0]
    assert svc.requests == []


def test_without_result_id_or_runinfo_the_fields_are_left_out(upload, service):
    svc = service((200, "ok"))
    upload(svc.url, result_id=None, runinfo_dir=None).upload_results_to_resultra_if_required()
    assert list(svc.form()) == ["related_id", "time_stamp"]


def test_without_token_the_zip_is_not_built(make_driver, service):
    driver = make_driver()
    # held in memory whole: built only to be posted
    driver.get_results_zipfile_content = lambda: pytest.fail("the zip was built without a token")
    driver.upload_results_to_resultra_if_required()
    assert os.path.isfile(driver.archive_name)


def test_an_invalid_token_is_masked_in_the_warning(upload, service, caplog):
    svc = service()
    secret = " sesame-0123456789abcdef"  # leading blank: the HTTP client refuses the header and quotes it
    with pytest.raises(Exception, match="Resultra results upload failed."):
        upload(svc.url, result_postback_token=secret).upload_results_to_resultra_if_required()
    text = "\n".join(r.getMessage() for r in caplog.records)
    assert "header" in text.lower()
    assert "sesame-0123456789abcdef" not in text
    assert svc.requests == []


def test_interrupt_ends_the_step_at_once(upload, service, monkeypatch):
    from vantu.tidyrig import tidyrig_main

    svc = service((500, "busy"))
    calls = []

    def interrupted(seconds):
        calls.append(seconds)
        raise KeyboardInterrupt

    monkeypatch.setattr(tidyrig_main.time, "sleep", interrupted)
    with pytest.raises(KeyboardInterrupt):
        upload(svc.url).upload_results_to_resultra_if_required()
    assert calls == [1] and len(svc.requests) == 1


class Count:
    """A retry count whose own code raises (Control-C while it is read)."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error()


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, ValueError])
def test_an_error_reading_the_retry_count_is_that_error(upload, service, monkeypatch, error):
    from vantu.tidyrig import tidyrig_main

    svc = service()
    monkeypatch.setattr(tidyrig_main, "RESULTRA_UPLOAD_MAX_CONSECUTIVE_RETRIES", Count(error))
    with pytest.raises(error):
        upload(svc.url).upload_results_to_resultra_if_required()
    assert svc.requests == []


@pytest.mark.parametrize(
    "missing, said",
    [
        (["related_id"], "-related_id was not given"),
        (["result_postback_url"], "-result_postback_url was not given"),
        (["result_postback_url", "related_id"], "-result_postback_url and -related_id were not given"),
        # given as None, as a caller that builds the driver may leave them
        (["related_id=None"], "-related_id was not given"),
        # every option given: the upload is posted
        ([], None),
    ],
)
def test_an_attempt_without_an_option_it_needs_names_the_option(upload, service, caplog, missing, said):
    svc = service((200, {}))
    driver = upload(svc.url)
    for name in missing:
        if name.endswith("=None"):
            setattr(driver, name[: -len("=None")], None)
        else:
            delattr(driver, name)
    try:
        driver.upload_results_to_resultra_if_required()
        outcome = "posted"
    except Exception as error:
        outcome = str(error)
    attempts = [] if said is None else ["Resultra upload attempt #%d failed : %s." % (n, said) for n in (1, 2, 3)]
    assert messages(caplog, logging.WARNING) == attempts
    assert (outcome, len(svc.requests)) == (("posted", 1) if said is None else ("Resultra results upload failed.", 0))
