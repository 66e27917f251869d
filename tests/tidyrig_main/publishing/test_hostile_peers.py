"""Services and mail servers that misbehave: an answer without end, one
that trickles, a redirect in place of an acceptance. Each is a real peer on
127.0.0.1; the run reads at most a bounded answer within a bounded time and
says so in one line per attempt."""

import gzip
import logging
import os
import re
import signal
import subprocess
import tracemalloc

import pytest
from peers import PEER_TIMEOUT_SEC, wait_for

import vantu.utils.email
import vantu.zarvik.uploadarkive
from vantu.tidyrig import tidyrig_main

LOGGER = "vantu.tidyrig.tidyrig_main"
MB = 1024 * 1024
# What a peer sends at most on one connection: far more than any answer
# should cost, far less than would harm the machine when it is all read.
CAP = 24 * MB
# What reading a bounded answer may cost in all.
MEMORY_BOUND = 8 * MB
# The time-out of these tests, in seconds, and the bound of an attempt with
# a small body: the time-out, then the time-out again for the answer.
TIMEOUT = 0.5
BOUND = "1"
# Pieces a trickling peer sends, 0.1 s apart: within the bound a bounded
# reader takes about 10; one without a deadline takes them all.
TRICKLE = 60
TRICKLED_WITHIN_DEADLINE = 30
REASONS = {200: "OK", 300: "Multiple Choices", 301: "Moved Permanently", 302: "Found", 304: "Not Modified"}
REASONS.update({500: "Internal Server Error", 999: "Odd"})
# The warning of an accepted answer too long to read.
TOO_LONG = "answer is longer than 1048576 bytes: its log viewer link was not read."


def head(status, *headers, reason=None):
    reason = REASONS[status] if reason is None else reason
    lines = ["HTTP/1.1 %d %s" % (status, reason), "Connection: close", *headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def stream(link, block=b"x" * 65536):
    while link.sent < CAP:
        link.send(block)


# HTTP answers, each to one request on its own connection.


def endless_chunked(link):
    link.read_request()
    link.send(head(200, "Content-Type: application/json", "Transfer-Encoding: chunked"))
    stream(link, b"10000\r\n" + b" " * 0x10000 + b"\r\n")


def huge_length(link):
    link.read_request()
    link.send(head(200, "Content-Type: application/json", "Content-Length: 8000000000"))
    stream(link)


GZIPPED = gzip.compress(b"\0" * (3 * CAP // 2), 9)  # small on the wire, large once decoded


def gzip_bomb(link):
    link.read_request()
    link.send(head(200, "Content-Encoding: gzip", "Content-Length: %d" % len(GZIPPED)) + GZIPPED)


FORGED = "refused\r\n2026-01-01 00:00:00 INFO Resultra upload succeeded for result R-42.\n"


def refused_at_length(link):
    link.read_request()
    link.send(head(500, "Content-Type: text/plain", "Content-Length: %d" % (64 * MB)) + FORGED.encode())
    stream(link)


def forged_reason(link):
    link.read_request()
    link.send(head(500, "Content-Length: 0", reason="Bad\rLog archive successfully uploaded to: x"))


def trickled_head(link):
    link.read_request()
    link.send(b"HTTP/1.1 200 OK\r\n")
    link.trickle(b"X-Slow: " + b"a" * TRICKLE)


def trickled_body(link):
    link.read_request()
    link.send(head(200, "Content-Type: text/plain", "Content-Length: %d" % TRICKLE))
    link.trickle(b"b" * TRICKLE)


def endless_continue(link):
    link.read_request()
    link.trickle([b"HTTP/1.1 100 Continue\r\n\r\n"] * TRICKLE)


def redirected(status, location="/login"):
    """The upload answered by `status` (with a Location unless none); what it
    leads to answers a GET with a sign-in page."""

    def shape(link):
        if link.read_request() != "POST":
            body = b'{"log_viewer_link": "http://sign-in.local/"}'
            link.send(head(200, "Content-Type: application/json", "Content-Length: %d" % len(body)) + body)
            return
        fields = ["Content-Length: 0"] + (["Location: %s" % location] if location else [])
        link.send(head(status, *fields))

    shape.__name__ = "status_%d%s" % (status, "" if location else "_without_location")
    return shape


ENDLESS = [endless_chunked, huge_length]
TRICKLES = [trickled_head, trickled_body, endless_continue]
REDIRECTS = [redirected(301), redirected(302), redirected(300, None), redirected(302, None), redirected(304, None)]
ODD = [redirected(999, None)]


def status_of(shape):
    return int(shape.__name__.split("_")[1])


def ids(shapes):
    return [shape.__name__ for shape in shapes]


class MemoryPeak:
    """The most memory Python held at once while it ran."""

    def __enter__(self):
        tracemalloc.start()
        return self

    def __exit__(self, *exc_info):
        self.peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()


def lines(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


def assert_one_line_each(caplog):
    for record in caplog.records:
        text = record.getMessage()
        assert "\n" not in text and "\r" not in text and len(text) < 1000, text


def assert_bounded(peer, peak):
    assert peak < MEMORY_BOUND
    for link in peer.links:
        assert link.sent < CAP and link.trickled < TRICKLED_WITHIN_DEADLINE


def uploading(make_driver, url):
    """A run driver that posts result R-42 to the results service at `url`."""
    return make_driver(result_postback_url=url, result_postback_token="tok", result_id="R-42", related_id="J")


# The results service: three attempts, each bounded as a whole (BOUND
# here), its answer read up to 1 MiB.

RESULTRA_FAILURES = (
    [(shape, r"Resultra upload attempt #\d failed : the results service gave no complete answer within %s seconds\."
       % BOUND) for shape in TRICKLES]
    + [(shape, r"Resultra upload attempt \d : non-OK response %d : $" % status_of(shape)) for shape in REDIRECTS + ODD]
    + [(refused_at_length,
        r"Resultra upload attempt \d : non-OK response 500 : "
        + re.escape(FORGED.replace("\r", "\\r").replace("\n", "\\n")) + r"x+\.\.\. \(67108864 bytes\)$")]
)  # fmt: skip


@pytest.mark.parametrize("shape, line", RESULTRA_FAILURES, ids=ids(s for s, _ in RESULTRA_FAILURES))
def test_results_service_answers_fail_each_attempt_in_one_line(
    make_driver, raw_peer, caplog, fake_time, monkeypatch, shape, line
):
    monkeypatch.setattr(tidyrig_main, "RESULTRA_UPLOAD_TIMEOUT_SEC", TIMEOUT)
    caplog.set_level(logging.INFO, logger=LOGGER)
    peer = raw_peer(shape)
    driver = uploading(make_driver, peer.url)
    with MemoryPeak() as memory, pytest.raises(Exception, match="^Resultra results upload failed.$"):
        driver.upload_results_to_resultra_if_required()
    warnings = lines(caplog, logging.WARNING)
    assert len(warnings) == 3 and all(re.match(line, w) for w in warnings), warnings
    assert lines(caplog, logging.INFO) == []
    assert_one_line_each(caplog)
    assert_bounded(peer, memory.peak)
    assert fake_time.pauses == [1, 1, 1]


@pytest.mark.parametrize("shape", ENDLESS, ids=ids(ENDLESS))
def test_an_accepted_answer_without_end_is_read_in_part_and_posted_once(
    make_driver, raw_peer, caplog, fake_time, monkeypatch, shape
):
    monkeypatch.setattr(tidyrig_main, "RESULTRA_UPLOAD_TIMEOUT_SEC", TIMEOUT)
    caplog.set_level(logging.INFO, logger=LOGGER)
    peer = raw_peer(shape)
    with MemoryPeak() as memory:
        uploading(make_driver, peer.url).upload_results_to_resultra_if_required()
    assert [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [
        (logging.WARNING, "The results service's " + TOO_LONG),
        (logging.INFO, "Resultra upload succeeded for result R-42."),
    ]
    assert len(peer.links) == 1 and fake_time.pauses == []
    assert_bounded(peer, memory.peak)


# Another timer armed by the caller (a job wrapper's alarm, a test runner's
# time-out), with attempts the deadline ends and attempts answered in time:
# the caller's timer comes at its own moment to its own handler, then is left
# as found.
CALLER_TIMERS = [
    (trickled_head, 0, "no-timer"),
    (trickled_head, 60, "timer-later"),
    (trickled_head, 0.3, "timer-during-the-upload"),
    (redirected(302), 0, "answered-no-timer"),
    (redirected(302), 60, "answered-timer-later"),
]


@pytest.mark.parametrize("shape, timer", [row[:2] for row in CALLER_TIMERS], ids=[row[2] for row in CALLER_TIMERS])
def test_the_deadline_shares_the_timer_of_the_caller(make_driver, raw_peer, fake_time, monkeypatch, shape, timer):
    monkeypatch.setattr(tidyrig_main, "RESULTRA_UPLOAD_TIMEOUT_SEC", TIMEOUT)
    heard = []

    def handler(signum, frame):
        heard.append(signum)

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, timer)
        peer = raw_peer(shape)
        with pytest.raises(Exception, match="^Resultra results upload failed.$"):
            uploading(make_driver, peer.url).upload_results_to_resultra_if_required()
        assert len(peer.links) == 3 and all(link.trickled < TRICKLED_WITHIN_DEADLINE for link in peer.links)
        assert heard == ([signal.SIGALRM] if timer == 0.3 else [])
        left = signal.setitimer(signal.ITIMER_REAL, 0)[0]
        assert (timer - 10 < left < timer) if timer == 60 else left == 0
        assert signal.getsignal(signal.SIGALRM) is handler
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def test_a_token_across_the_cut_of_a_quoted_body_is_masked_whole(make_driver, service, caplog, fake_time):
    token = "sesame-0123456789abcdef"
    body = "x" * 290 + token + "y" * 1000
    driver = make_driver(result_postback_url=service((500, body)).url, result_postback_token=token, related_id="J")
    with pytest.raises(Exception, match="^Resultra results upload failed.$"):
        driver.upload_results_to_resultra_if_required()
    first = lines(caplog, logging.WARNING)[0]
    assert first.startswith("Resultra upload attempt 1 : non-OK response 500 : " + "x" * 290)
    assert first.endswith("... (%d bytes)" % len(body)) and "sesame" not in first


def test_results_service_answer_in_a_content_coding_is_not_decoded(make_driver, raw_peer, caplog, fake_time):
    caplog.set_level(logging.INFO, logger=LOGGER)
    peer = raw_peer(gzip_bomb)
    driver = uploading(make_driver, peer.url)
    with MemoryPeak() as memory:
        driver.upload_results_to_resultra_if_required()
    assert lines(caplog, logging.INFO) == ["Resultra upload succeeded for result R-42."]
    assert memory.peak < MEMORY_BOUND


# The log-archive service, through the framework's uploader: one attempt,
# bounded as a whole (BOUND here).

ARKIVE_FAILURES = [(shape, "no complete answer within %s seconds" % BOUND) for shape in TRICKLES]


@pytest.mark.parametrize("shape, reason", ARKIVE_FAILURES, ids=ids(s for s, _ in ARKIVE_FAILURES))
def test_log_archive_answers_without_end_fail_the_upload(make_driver, raw_peer, caplog, monkeypatch, shape, reason):
    monkeypatch.setattr(tidyrig_main, "ARKIVE_UPLOAD_TIMEOUT_SEC", TIMEOUT)
    monkeypatch.setattr(vantu.zarvik.uploadarkive, "TIMEOUT_SEC", TIMEOUT)
    caplog.set_level(logging.INFO, logger=LOGGER)
    peer = raw_peer(shape)
    monkeypatch.setenv("VANTU_LOG_ARCHIVE_URL", peer.url)
    with MemoryPeak() as memory:
        assert make_driver().upload_results_to_arkive() is None
    assert [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [
        (logging.WARNING, "Arkive log archive upload attempt failed: " + reason)
    ]
    assert_bounded(peer, memory.peak)


@pytest.mark.parametrize("shape", ENDLESS, ids=ids(ENDLESS))
def test_an_accepted_log_archive_answer_without_end_is_read_in_part(make_driver, raw_peer, caplog, monkeypatch, shape):
    caplog.set_level(logging.INFO, logger=LOGGER)
    peer = raw_peer(shape)
    monkeypatch.setenv("VANTU_LOG_ARCHIVE_URL", peer.url)
    with MemoryPeak() as memory:
        response = make_driver().upload_results_to_arkive()
    assert response.ok and len(response.content) == MB
    assert [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [
        (logging.WARNING, "The log archive's " + TOO_LONG),
        (logging.INFO, "Log archive successfully uploaded to: " + peer.url),
    ]
    assert_bounded(peer, memory.peak)


def test_an_uploader_error_quoting_the_service_stays_in_its_line(make_driver, monkeypatch, caplog):
    def refuse(path):
        raise OSError("the service said: no\r\n2026-01-01 00:00:00 INFO Log archive successfully uploaded to: x")

    monkeypatch.setattr(tidyrig_main, "upload_via_rest", refuse)
    assert make_driver().upload_results_to_arkive() is None
    assert lines(caplog, logging.WARNING) == [
        "Arkive log archive upload attempt failed: the service said: no\\r\\n"
        "2026-01-01 00:00:00 INFO Log archive successfully uploaded to: x"
    ]


REFUSALS = [(shape, "%d - %s" % (status_of(shape), REASONS[status_of(shape)])) for shape in REDIRECTS + ODD] + [
    (refused_at_length, "500 - Internal Server Error"),
    (forged_reason, "500 - Bad\\rLog archive successfully uploaded to: x"),
]


@pytest.mark.parametrize("shape, status_line", REFUSALS, ids=ids(s for s, _ in REFUSALS))
def test_log_archive_upload_is_taken_only_with_a_2xx_answer(
    make_driver, raw_peer, caplog, monkeypatch, shape, status_line
):
    caplog.set_level(logging.INFO, logger=LOGGER)
    peer = raw_peer(shape)
    monkeypatch.setenv("VANTU_LOG_ARCHIVE_URL", peer.url)
    with MemoryPeak() as memory:
        response = make_driver().upload_results_to_arkive()
    assert response is not None and not response and len(response.content) <= MB
    assert [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [
        (logging.ERROR, "Could not upload to %s - got the following response:" % peer.url),
        (logging.ERROR, status_line),
    ]
    assert_one_line_each(caplog)
    assert_bounded(peer, memory.peak)


def test_log_archive_answer_in_a_content_coding_is_not_decoded(make_driver, raw_peer, caplog, monkeypatch):
    caplog.set_level(logging.INFO, logger=LOGGER)
    peer = raw_peer(gzip_bomb)
    monkeypatch.setenv("VANTU_LOG_ARCHIVE_URL", peer.url)
    with MemoryPeak() as memory:
        response = make_driver().upload_results_to_arkive()
    assert response.ok and response.content == GZIPPED
    assert lines(caplog, logging.INFO) == ["Log archive successfully uploaded to: " + peer.url]
    assert memory.peak < MEMORY_BOUND


FORGED_LINK = "http://logs.local/1\n2026-01-01 00:00:00 ERROR forged\r\x1b[2J\u2028"


def test_a_link_in_an_answer_stays_in_its_line(make_driver, service, caplog, monkeypatch, fake_time):
    caplog.set_level(logging.INFO, logger=LOGGER)
    resultra = service((200, {"log_viewer_link": FORGED_LINK}))
    monkeypatch.setenv("VANTU_LOG_ARCHIVE_URL", service((200, {"log_viewer_link": FORGED_LINK})).url)
    driver = uploading(make_driver, resultra.url)
    driver.upload_results_to_resultra_if_required()
    assert driver.upload_results_to_arkive().json() == {"log_viewer_link": FORGED_LINK}
    escaped = "http://logs.local/1\\n2026-01-01 00:00:00 ERROR forged\\r\\x1b[2J\\u2028"
    assert lines(caplog, logging.INFO) == [
        "Resultra upload succeeded for result R-42.  Log viewer link : " + escaped,
        "Log archive successfully uploaded to: " + escaped,
    ]


# Mail servers: the whole mail is bounded by the time-out (TIMEOUT here), a reply
# by its count of lines.


def smtp(link, ehlo_reply=b"250 ok\r\n", end_reply=b"250 queued\r\n"):
    """A mail server's side of one mail; a reply given as a function is
    sent by it."""

    def reply(answer):
        answer(link) if callable(answer) else link.send(answer)

    link.send(b"220 mail.local ready\r\n")
    while True:
        command = link.read_until(b"\r\n").upper()
        if command.startswith((b"EHLO", b"HELO")):
            reply(ehlo_reply)
        elif command.startswith(b"DATA"):
            link.send(b"354 go on\r\n")
            link.read_until(b"\r\n.\r\n")
            reply(end_reply)
        elif command.startswith(b"QUIT"):
            link.send(b"221 bye\r\n")
            return
        else:
            link.send(b"250 ok\r\n")


def endless_ehlo_lines(link):
    smtp(link, ehlo_reply=lambda link: stream(link, b"250-PIPELINING\r\n" * 4096))


def endless_greeting_lines(link):
    stream(link, b"220-welcome\r\n" * 4096)


def trickled_ehlo(link):
    smtp(link, ehlo_reply=lambda link: link.trickle(b"250-" + b"a" * TRICKLE))


def trickled_greeting(link):
    link.trickle(b"220-" + b"a" * TRICKLE)


def trickled_end_of_mail(link):
    smtp(link, end_reply=lambda link: link.trickle(b"250 " + b"a" * TRICKLE))


SMTP_FAILURES = [
    (endless_ehlo_lines, "Reply longer than 100 lines."),
    (endless_greeting_lines, "Reply longer than 100 lines."),
    (trickled_ehlo, "the mail server took longer than 0.5 seconds"),
    (trickled_greeting, "the mail server took longer than 0.5 seconds"),
    (trickled_end_of_mail, "the mail server took longer than 0.5 seconds"),
]


@pytest.mark.parametrize("shape, error", SMTP_FAILURES, ids=ids(s for s, _ in SMTP_FAILURES))
def test_mail_server_that_never_ends_a_reply_fails_the_mail(raw_peer, monkeypatch, shape, error):
    # the run bounds the mail itself; each wait of the mail class is longer
    monkeypatch.setattr(tidyrig_main, "MAIL_TIMEOUT_SEC", TIMEOUT)
    monkeypatch.setattr(vantu.utils.email, "SMTP_TIMEOUT_SEC", PEER_TIMEOUT_SEC)
    monkeypatch.setenv("LOGNAME", "alice")
    peer = raw_peer(shape)
    monkeypatch.setenv("VANTU_SMTP_HOST", "127.0.0.1")
    monkeypatch.setenv("VANTU_SMTP_PORT", str(peer.port))
    with MemoryPeak() as memory, pytest.raises(Exception) as raised:
        tidyrig_main.send_email_to_user("the clean failed")
    assert error in str(raised.value)
    wait_for(lambda: all(link.conn.fileno() == -1 for link in peer.links), what="the mail server's connection closed")
    assert_bounded(peer, memory.peak)


def trickled_ehlo_without_end(link):
    smtp(link, ehlo_reply=lambda link: link.trickle(b"250-" + b"a" * 1000, limit=1000))


def test_sigterm_ends_a_run_held_by_its_mail_server(lab, tool_env, raw_peer, tmp_path):
    """The report mail is the run's last step; a server that trickles its
    reply holds it there (for its 30 s), and SIGTERM ends the run at once,
    without waiting on the server again to say goodbye."""
    peer = raw_peer(trickled_ehlo_without_end)
    env = dict(tool_env(), VANTU_SMTP_HOST="127.0.0.1", VANTU_SMTP_PORT=str(peer.port))
    command = ["vantu", "clean", "-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml"]
    command += ["-runinfo_dir", str(tmp_path / "runinfo"), "-archive_dir", str(tmp_path / "archive")]
    proc = subprocess.Popen(command, cwd=lab, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        wait_for(lambda: peer.links and peer.links[0].trickled, timeout=60, what="the mail under way")
        proc.send_signal(signal.SIGTERM)
        output = proc.communicate(timeout=PEER_TIMEOUT_SEC)[0].decode(errors="replace")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 1, output
    assert "Failed to send email." not in output  # an interrupt, not a failed mail
    assert peer.links[0].trickled < TRICKLED_WITHIN_DEADLINE
    assert os.listdir(tmp_path / "archive")
