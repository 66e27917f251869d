"""Construction of an orchestrator with a large clean configuration.

Prints the time of one construction with a clean configuration of 2,000
devices beside the same construction with an empty clean configuration (the
floor, measured in the same run), at the default bring-up log level and at
the debug level (where the settings record shows the whole configuration,
secrets masked). Each figure is the best of several runs, each in a forked
child so that every construction starts from the same process state.

Run: .venv/bin/python bench/orchestrator_construction.py (the release build scripts/test installs)
"""

import os
import pprint
import sys
import time

import vantu.tidyrig.topology_broker  # noqa: F401  (loads bases in its order)
from vantu.tidyrig.bases import BringUpWorkerBase

DEVICES = 2000
ROUNDS = 7


class Bench(BringUpWorkerBase):
    """A plug-in with nothing of its own."""


def clean_configuration(devices):
    return {
        "cleaners": {"ImageCleaner": {"class": "x.Cleaner", "devices": ["R%d" % i for i in range(devices)]}},
        "devices": {
            "R%d" % i: {
                "images": ["/images/r%d.bin" % i],
                "credentials": {"password": "secret%d" % i, "username": "admin"},
                "steps": {"load": {"timeout": 600, "retries": 2}, "config": {"lines": ["hostname r%d" % i]}},
            }
            for i in range(devices)
        },
        "bringup": {"orchestrator": {"log_level": "info"}},
    }


def construct_in_child(clean, level):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        sys.argv = ["tidyrig"]
        import logging

        logging.getLogger("vantu.tidyrig.bases").addHandler(logging.NullHandler())
        start = time.perf_counter()
        Bench(clean_config=clean, bringup_log_level=level)
        elapsed = time.perf_counter() - start
        os.write(write_end, repr(elapsed).encode())
        os._exit(0)
    os.close(write_end)
    data = os.read(read_end, 100)
    os.close(read_end)
    os.waitpid(pid, 0)
    return float(data)


def best(clean, level):
    return min(construct_in_child(clean, level) for _ in range(ROUNDS))


def main():
    large = clean_configuration(DEVICES)
    print("Orchestrator construction, best of %d (ms):" % ROUNDS)
    for level in ("info", "debug"):
        floor = best({}, level)
        figure = best(large, level)
        print(
            "  level %-5s  %d devices: %8.2f   empty clean configuration: %8.2f   ratio %6.1f"
            % (level, DEVICES, figure * 1e3, floor * 1e3, figure / floor)
        )
    # At debug level the settings record holds the pretty-printed clean
    # configuration: Python's pretty-printer is the reference there.
    start = time.perf_counter()
    pprint.pformat(large)
    print(
        "  reference: pprint.pformat of the %d-device configuration: %8.2f"
        % (DEVICES, (time.perf_counter() - start) * 1e3)
    )


if __name__ == "__main__":
    main()
