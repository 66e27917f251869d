"""Speed of the core's masking rules on the texts they meet on every log
line: the URL rule (`mask_url_passwords`) over typical log lines, over one
long line, and the name rule (`looks_secret`) over environment names (best
of 7 rounds each), and over 1 MiB texts of the shapes that cost a rule
that reads the text more than once its square, beside the floor of a copy.

    .venv/bin/pip install --no-build-isolation -C build-dir=build/venv .
    .venv/bin/python bench/masking_speed.py

Prints each case's time per call in microseconds (`PYTHONPATH=platform`
would time the development build, which is a Debug build).
"""

import os
import time

from vantu.tidyrig._core import looks_secret, mask_url_passwords

ROUNDS = int(os.environ.get("TIDYRIG_BENCH_ROUNDS", "7"))

LOG_LINES = [
    "Starting clean of device R1 (iosxe) with 4 cleaners",
    "Command line : ['vantu', 'clean', '-testbed_file', 'testbed.yaml', '-clean_file', 'clean.yaml']",
    "Connecting to https://svc:S3cret@results.example.test/api/v1/upload?run=17&token=abcdef0123",
    "data = {'result_id': 'R-1', 'related_id': 'J-1', 'device': 'R1', 'state': 'passed'}",
    "Replacing path=/devices/R1/os : old value=ios, new value=iosxe.",
    "Cloning https://ghp_0123456789abcdefABCDEF@github.com/org/repo into /tmp/x",
    "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=abc/def+ghi==;EndpointSuffix=core.test",
    "Device R1 passed in 12.3 seconds; 0 retries, 1 reload, image ok",
    "plain text line without any markers at all, of an ordinary length for a log",
    "Fetched http://[::1]:8080/a@b and mailto:carol@example.test and git@host:org/repo",
]
LONG_LINE = " ".join(LOG_LINES * 200)
# 1 MiB texts of the shapes that make a rule re-read the rest of the text
# from each place a password could start: each must stay near the floor (a
# copy of the same length) times a small factor, never seconds.
MIB = 1 << 20
SHAPES = [
    ("word:word items, an @ and no host", "a:b,", "@"),
    ("items in two kinds of quote", ",a:b'c:d", "@"),
    ("ports, a path far on", "a:1,", "/@"),
    ("user-infos without hosts", ";a:b@", ""),
    ("items, then user:secret@host", "a:b,c:d'e:f ", "build:pw@proxy.lab:3128"),
]


def shaped(item, last):
    return (item * (MIB // len(item) + 1))[:MIB] + last


NAMES = sorted(os.environ) + ["SNMP_COMMUNITY", "DB_PASSWORD", "GIT_AUTHOR_NAME", "KEYBOARD_LAYOUT", "apiKey"]


def best(work, repeat):
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(repeat):
            work()
        times.append(time.perf_counter() - start)
    return min(times) / repeat


def main():
    def lines():
        for line in LOG_LINES:
            mask_url_passwords(line)

    def names():
        for name in NAMES:
            looks_secret(name)

    cases = [
        ("URL rule, a typical log line", best(lines, 2000) / len(LOG_LINES)),
        ("URL rule, one line of %d KiB" % (len(LONG_LINE) // 1024), best(lambda: mask_url_passwords(LONG_LINE), 50)),
        ("name rule, one name", best(names, 2000) / len(NAMES)),
    ]
    floor_text = shaped("state=up count=3 ", "")
    cases.append(("floor: a copy of 1 MiB", best(lambda: floor_text.encode(), 20)))
    for title, item, last in SHAPES:
        text = shaped(item, last)
        cases.append(("URL rule, 1 MiB of " + title, best(lambda text=text: mask_url_passwords(text), 3)))
    for title, seconds in cases:
        print("%-55s %12.2f us" % (title, seconds * 1e6))


if __name__ == "__main__":
    main()
