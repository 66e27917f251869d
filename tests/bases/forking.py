"""Runs test code in a forked child of the test process, so that what an
orchestrator changes process-wide (its registry, class-wide members, logger
levels, signal handlers, the event loop) stays in the child. Every wait is
bounded and every child is reaped."""

import asyncio
import json
import os
import select
import signal
import sys
import time
import traceback

CHILD_TIMEOUT_SEC = 30


class Child(object):
    """A forked child running `fn`; `result()` gives what `fn` returned (made
    into JSON) or fails with the child's traceback."""

    def __init__(self, fn, argv=("tidyrig",)):
        read_end, write_end = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:  # the child
            os.close(read_end)
            code = 0
            try:
                sys.argv = list(argv)
                asyncio.set_event_loop_policy(None)
                outcome = {"ok": True, "value": fn()}
            except BaseException:
                outcome = {"ok": False, "error": traceback.format_exc()}
            try:
                data = json.dumps(outcome, default=repr).encode()
            except BaseException:
                data = json.dumps({"ok": False, "error": traceback.format_exc()}).encode()
                code = 1
            with os.fdopen(write_end, "wb") as out:
                out.write(data)
            os._exit(code)
        os.close(write_end)
        self._read_end = read_end
        self._data = b""
        self._reaped = False

    def signal(self, signum):
        os.kill(self.pid, signum)

    def result(self, timeout=CHILD_TIMEOUT_SEC):
        deadline = time.monotonic() + timeout
        try:
            while True:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("the child did not finish within %s s" % timeout)
                ready, _, _ = select.select([self._read_end], [], [], remaining)
                if not ready:
                    continue
                chunk = os.read(self._read_end, 65536)
                if not chunk:
                    break
                self._data += chunk
        finally:
            self.close()
        outcome = json.loads(self._data.decode() or '{"ok": false, "error": "no outcome"}')
        if not outcome["ok"]:
            raise AssertionError("in the child:\n" + outcome["error"])
        return outcome["value"]

    def close(self):
        if self._reaped:
            return
        os.close(self._read_end)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            pid, _ = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self._reaped = True
                return
            time.sleep(0.01)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        self._reaped = True


def in_child(fn, argv=("tidyrig",), timeout=CHILD_TIMEOUT_SEC):
    """Runs `fn` in a forked child; its result (JSON-able) comes back."""
    return Child(fn, argv).result(timeout)


def wait_for_line(path, line, timeout=CHILD_TIMEOUT_SEC):
    """Waits until the text file `path` holds `line`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                if line in f.read().splitlines():
                    return
        time.sleep(0.01)
    raise AssertionError("%r did not appear in %s within %s s" % (line, path, timeout))


def wait_until_waiting_on_the_loop(pid, timeout=CHILD_TIMEOUT_SEC):
    """Waits until the child `pid` sleeps in its event loop's poll, so that a
    signal sent now reaches the loop's wait and not the coroutine's code.
    Where the kernel does not show it, a short pause stands in."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/wchan" % pid) as f:
                where = f.read().strip()
        except OSError:
            where = "0"
        if where in ("0", ""):
            time.sleep(0.2)
            return
        if "epoll" in where or where == "ep_poll":
            return
        time.sleep(0.01)
    raise AssertionError("the child did not come to wait on its event loop within %s s" % timeout)
