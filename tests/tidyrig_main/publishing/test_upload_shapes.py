"""Both uploads against real peers on 127.0.0.1 that take the upload in
different ways: an honest peer on a slow link is given the time its body
takes (its answer's time counted from the start, not from the last block
the kernel took), an accepted upload is posted once whatever comes before or after its
status (interim 1xx answers, an answer too long to read), and a peer that
takes nothing, trickles its answer or sends interim answers without end is
still ended by the time-out."""

import logging
import os
import time

import pytest

import vantu.zarvik.uploadarkive
from vantu.tidyrig import tidyrig_main

LOGGER = "vantu.tidyrig.tidyrig_main"
MB = 1024 * 1024
# The time-out of these tests, in seconds, and of the rows with a large body:
# sending it takes longer than that time-out (past what the kernel's
# buffers on 127.0.0.1 take at once, about 3 MB), and its reader drains
# those buffers well within it once the body is sent.
TIMEOUT = 0.5
SLOW_TIMEOUT = 3
BODY = 16 * MB
READER_BYTES_PER_SEC = 4 * MB
# An honest slow link, faster than the slowest given time for (64 KiB/s):
# most of this body is still in the kernel's buffers when its last block is
# taken, and the service needs far longer than the time-out to read it.
SLOW_LINK_BODY = 640 * 1024
SLOW_LINK_BYTES_PER_SEC = 96 * 1024
LINK = b'{"log_viewer_link": "http://logs.local/1"}'


def answer(status, body=b"", reason="OK", *fields):
    head = ["HTTP/1.1 %d %s" % (status, reason), "Connection: close", "Content-Length: %d" % len(body), *fields]
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body


def read_body_at(link, bytes_per_sec):
    """Reads the request as a slow link would carry it."""
    head = link.read_until(b"\r\n\r\n").decode("latin-1").lower().split("\r\n")
    length = next(int(line.split(":", 1)[1]) for line in head if line.startswith("content-length:"))
    started = time.monotonic()
    while len(link.pending) < length:
        link._read_more()
        ahead = len(link.pending) / bytes_per_sec - (time.monotonic() - started)
        if ahead > 0:
            link.pause(ahead)
    link.pending = link.pending[length:]


# Each peer answers one upload on one connection: (shape, accepted, warning).


def slow_reader(link):
    read_body_at(link, READER_BYTES_PER_SEC)
    link.send(answer(200, LINK))


def honest_slow_link(link):
    read_body_at(link, SLOW_LINK_BYTES_PER_SEC)
    link.send(answer(200, LINK))


def processing_then_ok(link):
    link.read_request()
    link.send(b"HTTP/1.1 102 Processing\r\n\r\n")
    link.pause(0.1)
    link.send(b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" + answer(200, LINK))


def continue_then_ok(link):
    link.read_request()
    link.send(b"HTTP/1.1 100 Continue\r\n\r\n" + answer(200, LINK))


def ok_too_long_to_read(link):
    link.read_request()
    link.send(answer(200, b" " * (MB + 1)))


def ok_as_long_as_read(link):
    link.read_request()
    link.send(answer(200, b" " * MB))


def takes_no_byte(link):
    link.read_until(b"\r\n\r\n")
    link.pause(60)


def trickled_answer(link):
    link.read_request()
    link.send(b"HTTP/1.1 200 OK\r\n")
    link.trickle(b"X-Slow: " + b"a" * 100, every=0.1)


def endless_processing(link):
    link.read_request()
    link.trickle([b"HTTP/1.1 102 Processing\r\n\r\n"] * 100, every=0.1)


ACCEPTED = [
    slow_reader,
    honest_slow_link,
    processing_then_ok,
    continue_then_ok,
    ok_too_long_to_read,
    ok_as_long_as_read,
]
# accepted with no link in their answer
NO_LINK = [ok_too_long_to_read, ok_as_long_as_read]
ENDED = [takes_no_byte, trickled_answer, endless_processing]
TOO_LONG = "answer is longer than 1048576 bytes: its log viewer link was not read."


def body_size(shape):
    """The size of the body a row sends; none: the usual small one."""
    return {slow_reader: BODY, takes_no_byte: BODY, honest_slow_link: SLOW_LINK_BODY}.get(shape)


def timeout(shape):
    return SLOW_TIMEOUT if shape is slow_reader else TIMEOUT


def records(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER and r.levelno >= logging.INFO]


@pytest.mark.parametrize("shape", ACCEPTED + ENDED, ids=lambda shape: shape.__name__)
def test_results_upload(make_driver, raw_peer, caplog, fake_time, monkeypatch, shape):
    monkeypatch.setattr(tidyrig_main, "RESULTRA_UPLOAD_TIMEOUT_SEC", timeout(shape))
    caplog.set_level(logging.INFO, logger=LOGGER)
    service = raw_peer(shape)
    driver = make_driver(result_postback_url=service.url, result_postback_token="tok", result_id="R-42", related_id="J")
    if body_size(shape):
        driver.get_results_zipfile_content = lambda: os.urandom(body_size(shape))
    if shape in ACCEPTED:
        driver.upload_results_to_resultra_if_required()
        link = "" if shape in NO_LINK else "  Log viewer link : http://logs.local/1"
        warnings = [(logging.WARNING, "The results service's " + TOO_LONG)] if shape is ok_too_long_to_read else []
        assert records(caplog) == warnings + [(logging.INFO, "Resultra upload succeeded for result R-42." + link)]
        assert len(service.links) == 1 and fake_time.pauses == []
    else:
        with pytest.raises(Exception, match="^Resultra results upload failed.$"):
            driver.upload_results_to_resultra_if_required()
        assert [level for level, _ in records(caplog)] == [logging.WARNING] * 3
        assert len(service.links) == 3
        assert all(link.trickled < 30 for link in service.links)


@pytest.mark.parametrize("shape", ACCEPTED + ENDED, ids=lambda shape: shape.__name__)
def test_log_archive_upload(make_driver, raw_peer, caplog, monkeypatch, tmp_path, shape):
    monkeypatch.setattr(tidyrig_main, "ARKIVE_UPLOAD_TIMEOUT_SEC", timeout(shape))
    monkeypatch.setattr(vantu.zarvik.uploadarkive, "TIMEOUT_SEC", timeout(shape))
    caplog.set_level(logging.INFO, logger=LOGGER)
    service = raw_peer(shape)
    monkeypatch.setenv("VANTU_LOG_ARCHIVE_URL", service.url)
    archive = tmp_path / "run.zip"
    archive.write_bytes(os.urandom(body_size(shape) or 1000))
    response = make_driver(archive_name=str(archive)).upload_results_to_arkive()
    if shape in ACCEPTED:
        assert response.ok
        too_long = shape is ok_too_long_to_read
        link = service.url if shape in NO_LINK else "http://logs.local/1"
        assert records(caplog) == ([(logging.WARNING, "The log archive's " + TOO_LONG)] if too_long else []) + [
            (logging.INFO, "Log archive successfully uploaded to: " + link)
        ]
    else:
        assert response is None
        [(level, line)] = records(caplog)
        assert level == logging.WARNING and line.startswith("Arkive log archive upload attempt failed: ")
    assert len(service.links) == 1 and all(link.trickled < 30 for link in service.links)


# The bound an attempt is given, by the README's formula: its time-out, its
# body's time at 64 KiB/s, and its time-out again for the answer.
SLOWEST_LINK_BYTES_PER_SEC = 64 * 1024


def bound(body_bytes, timeout):
    return timeout + body_bytes / SLOWEST_LINK_BYTES_PER_SEC + timeout


def bound_text(body_bytes, timeout):
    text = "%.1f" % bound(body_bytes, timeout)
    return text[:-2] if text.endswith(".0") else text


def answers_nothing_whole(link):
    head = link.read_until(b"\r\n\r\n").decode("latin-1").lower().split("\r\n")
    link.body_length = next(int(line.split(":", 1)[1]) for line in head if line.startswith("content-length:"))
    while len(link.pending) < link.body_length:
        link._read_more()
    link.send(b"HTTP/1.1 200 OK\r\n")
    link.trickle(b"X-Slow: " + b"a" * 100, every=0.1)


@pytest.mark.parametrize("upload", ["results", "log archive"])
def test_the_line_names_the_bound_in_force(make_driver, raw_peer, caplog, fake_time, monkeypatch, tmp_path, upload):
    """A body of 96 KiB is given 1.5 s of sending beside the time-outs."""
    body = os.urandom(96 * 1024)
    service = raw_peer(answers_nothing_whole)
    caplog.set_level(logging.INFO, logger=LOGGER)
    if upload == "results":
        monkeypatch.setattr(tidyrig_main, "RESULTRA_UPLOAD_TIMEOUT_SEC", TIMEOUT)
        monkeypatch.setattr(tidyrig_main, "RESULTRA_UPLOAD_MAX_CONSECUTIVE_RETRIES", 1)
        driver = make_driver(
            result_postback_url=service.url, result_postback_token="tok", result_id="R-4", related_id="J"
        )
        driver.get_results_zipfile_content = lambda: body
        with pytest.raises(Exception, match="^Resultra results upload failed.$"):
            driver.upload_results_to_resultra_if_required()
        [link] = service.links
        expected = "Resultra upload attempt #1 failed : the results service gave no complete answer within %s seconds."
        expected %= bound_text(link.body_length, TIMEOUT)
    else:
        monkeypatch.setattr(tidyrig_main, "ARKIVE_UPLOAD_TIMEOUT_SEC", TIMEOUT)
        monkeypatch.setattr(vantu.zarvik.uploadarkive, "TIMEOUT_SEC", TIMEOUT)
        monkeypatch.setenv("VANTU_LOG_ARCHIVE_URL", service.url)
        archive = tmp_path / "run.zip"
        archive.write_bytes(body)
        assert make_driver(archive_name=str(archive)).upload_results_to_arkive() is None
        expected = "Arkive log archive upload attempt failed: no complete answer within %s seconds"
        expected %= bound_text(len(body), TIMEOUT)
    assert records(caplog) == [(logging.WARNING, expected)]


def retrying(pause):
    """A framework uploader that takes any error for one failed try and
    tries again, up to three times, `pause` seconds apart."""

    def upload(path):
        for attempt in range(3):
            try:
                return vantu.zarvik.uploadarkive.upload_via_rest(path)
            except Exception:
                time.sleep(pause)
        return None

    return upload


def swallowing(path):
    """A framework uploader that gives None for any error."""
    try:
        return vantu.zarvik.uploadarkive.upload_via_rest(path)
    except Exception:
        return None


UPLOADERS = {
    "stand-in": None,
    "retrying-after-a-pause": retrying(0.5),
    "retrying-at-once": retrying(0),
    "swallowing": swallowing,
}


@pytest.mark.parametrize("uploader", UPLOADERS.values(), ids=UPLOADERS.keys())
def test_the_deadline_holds_whatever_the_uploader_does_with_it(
    make_driver, raw_peer, caplog, monkeypatch, tmp_path, uploader
):
    """Against a peer that trickles its answer for 10 s the upload ends at
    its bound (0.5 s here), and so the log says."""
    monkeypatch.setattr(tidyrig_main, "ARKIVE_UPLOAD_TIMEOUT_SEC", TIMEOUT)
    monkeypatch.setattr(vantu.zarvik.uploadarkive, "TIMEOUT_SEC", TIMEOUT)
    if uploader is not None:
        monkeypatch.setattr(tidyrig_main, "upload_via_rest", uploader)
    caplog.set_level(logging.INFO, logger=LOGGER)
    service = raw_peer(trickled_answer)
    monkeypatch.setenv("VANTU_LOG_ARCHIVE_URL", service.url)
    archive = tmp_path / "run.zip"
    archive.write_bytes(os.urandom(1000))
    started = time.monotonic()
    assert make_driver(archive_name=str(archive)).upload_results_to_arkive() is None
    took = time.monotonic() - started
    expected = "Arkive log archive upload attempt failed: no complete answer within %s seconds"
    assert records(caplog) == [(logging.WARNING, expected % bound_text(1000, TIMEOUT))]
    # a try started after the bound is cut at once (a slow machine's slack)
    assert took < bound(1000, TIMEOUT) + 1.5
    assert all(link.trickled <= 10 * took + 2 for link in service.links)
