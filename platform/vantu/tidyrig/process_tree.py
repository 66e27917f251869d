"""Finds and ends the processes a clean worker left behind (Linux): the
worker makes itself a child subreaper so that orphans of its descendants
reparent to it, and whoever ends a clean ends what still runs under it.

A process is known by its pid and start time together, so that a pid the
system reused is never signalled.
"""

import contextlib
import errno
import functools
import logging
import os
import signal
import threading
import time

__tidyrig_infra__ = True

#: the clean engine's logger: the warnings about what a clean left running
#: keep the name they had when the engine gave them, so that the levels and
#: handlers set on it still apply, whether the tool or a worker gives them
logger = logging.getLogger("vantu.tidyrig.engine")

#: how long a left-over process asked to end (SIGTERM) may take before it is
#: killed (SIGKILL)
LEFTOVER_GRACE_SEC = 2.0
#: pause between two looks at processes that were asked to end
POLL_INTERVAL_SEC = 0.02
#: rounds of stopping processes before the tree is taken as frozen
FREEZE_ROUNDS = 20
#: looks for what a bring-up left running, each after the last was ended
LEFTOVER_ROUNDS = 3
#: how long a worker whose clean returned waits for the threads its cleaner
#: started (a job handed to a thread is given time to finish) before it
#: names those still running and ends
THREAD_GRACE_SEC = 5.0
#: the signals that stop a run: held while a worker is forked, so that one
#: landing inside the fork is not run by an at-fork hook that drops its error
STOP_SIGNALS = frozenset((signal.SIGINT, signal.SIGTERM, signal.SIGHUP))

#: the mask the forking process had before it held the stop signals; the
#: forked worker, which inherits the held mask, puts it back
_mask_before_fork = None

_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36
_libc = []


def _prctl():
    if not _libc:
        import ctypes

        _libc.append(ctypes.CDLL(None, use_errno=True))
    return _libc[0].prctl


def prepare():
    """Loads what the forked workers need (done once, before forking)."""
    _prctl()


def _checked(result):
    if result != 0:
        import ctypes

        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


@contextlib.contextmanager
def stop_signals_held():
    """Holds the stop signals while a worker is forked: one sent meanwhile
    is delivered when this ends, in the caller's own code."""
    global _mask_before_fork
    previous = current_mask()
    try:
        _mask_before_fork = previous
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        yield
    finally:
        _mask_before_fork = None
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def current_mask():
    """The calling thread's signal mask, read without changing it. Python
    runs the handlers of signals already come as a mask call returns: one
    that raises (Control-C, a deadline) ends a call that blocked signals
    after it changed the mask and before it gave the previous one. So the
    mask is read first, and blocked where the way out puts it back."""
    return signal.pthread_sigmask(signal.SIG_BLOCK, ())


def _release_stop_signals():
    """In a worker forked under ``stop_signals_held``: its parent's mask."""
    global _mask_before_fork
    if _mask_before_fork is not None:
        previous, _mask_before_fork = _mask_before_fork, None
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def _leave_interrupt_to_parent(signum, frame):
    """Control-C is the tool's to handle. A handler, not ``SIG_IGN``: exec
    resets it, so that the programs a cleaner starts can be stopped with
    SIGINT as anywhere else."""


def become_child_subreaper():
    """Orphans of this process's descendants become its children, so that
    none escapes to init while this process lives."""
    _checked(_prctl()(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0))


def follow_parent(parent_pid, signum=signal.SIGTERM):
    """Has the system send ``signum`` to this process when its parent ends
    (a kill that leaves the parent no last word included). Returns false
    when the parent ``parent_pid`` has already ended: the signal is then
    never sent, as this process was adopted before it asked."""
    _checked(_prctl()(_PR_SET_PDEATHSIG, int(signum), 0, 0, 0))
    return os.getppid() == parent_pid


def has_children():
    """Whether this process has any child, live or not yet reaped (one
    system call, nothing reaped)."""
    try:
        os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    except ChildProcessError:
        return False
    return True


class Process(object):
    """A process seen in /proc: ``pid``, ``ppid``, ``state``, ``session``,
    ``start`` (start time in clock ticks) and ``program`` (its name)."""

    __slots__ = ("pid", "ppid", "state", "session", "start", "_program")

    def __init__(self, pid, ppid, state, session, start):
        self.pid, self.ppid, self.state, self.session, self.start = pid, ppid, state, session, start
        self._program = None

    @property
    def program(self):
        """The name the system gives the process (its program's file name,
        cut to 15 bytes, as ``ps`` shows it), never its arguments: those may
        hold a password under no name a rule could know."""
        if self._program is None:
            self._program = _read_comm(self.pid) or "?"
        return self._program

    @property
    def key(self):
        return (self.pid, self.start)


def _read_comm(pid):
    try:
        with open("/proc/%d/comm" % pid, errors="replace") as stream:
            return stream.read().strip()
    except OSError:
        return None


def read(pid):
    """The process ``pid`` as /proc shows it now, or None when there is none."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as stream:
            stat = stream.read()
    except OSError:
        return None
    # the command name may hold blanks and brackets: fields follow the last ')'
    fields = stat[stat.rindex(b")") + 2 :].split()
    return Process(pid, int(fields[1]), fields[0].decode(), int(fields[3]), int(fields[19]))


def all_processes():
    """Every process in /proc, by pid."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            process = read(int(entry))
            if process is not None:
                found[process.pid] = process
    return found


def _alive(process):
    """Whether the very process still runs (a zombie has ended)."""
    now = read(process.pid)
    return now is not None and now.start == process.start and now.state not in ("Z", "X")


def descendants(pid):
    """The live descendants of ``pid``, parents before their children."""
    processes = all_processes()
    children = {}
    for process in processes.values():
        children.setdefault(process.ppid, []).append(process)
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(0), ()):
            if child.state not in ("Z", "X"):
                found.append(child)
                todo.append(child.pid)
    return found


def clean_as_subreaper(device_name, parent_pid, clean):
    """Runs ``clean()`` in this forked process as a clean of ``device_name``
    runs, and returns its result: the process is the subreaper of
    everything the clean starts; it leaves Control-C to its parent, and
    ends when the parent ``parent_pid`` does (SIGTERM; at once when the
    parent has ended already). On SIGTERM, and when the clean ends, what
    still runs under it is ended and named (``end_leftovers``). The clean
    engine's workers and the mini-clean's children run so."""
    become_child_subreaper()
    signal.signal(signal.SIGINT, _leave_interrupt_to_parent)
    ending = [signal.SIGTERM]
    # a hang-up ends the clean as SIGTERM does, unless it was ignored
    # when the tool started (under nohup)
    if signal.getsignal(signal.SIGHUP) != signal.SIG_IGN:
        ending.append(signal.SIGHUP)
    for signum in ending:
        signal.signal(signum, functools.partial(_terminated, device_name))
    _release_stop_signals()
    # asked for only once SIGTERM ends the process; the parent is then
    # looked at, so that a death before the request is not missed
    if not follow_parent(parent_pid):
        signal.raise_signal(signal.SIGTERM)
    try:
        return clean()
    finally:
        for signum in ending:
            signal.signal(signum, signal.SIG_IGN)
        end_leftovers(device_name)


def end_leftovers(device_name):
    """Ends what still runs under this process (the subreaper of a clean of
    ``device_name``), each named in a warning."""
    if not has_children():
        return
    left = descendants(os.getpid())
    warn_leftovers(device_name, left)
    late = end(left, roots=[os.getpid()], reap=True)
    warn_leftovers(device_name, [p for p in late if p.key not in {q.key for q in left}])


def _python_helpers():
    """The pids of the helper processes Python's multiprocessing started for
    this process (its resource tracker and fork server): they end when this
    process does, and are none of a plug-in's doing."""
    import sys

    helpers = set()
    for module, holder, member in (
        ("multiprocessing.resource_tracker", "_resource_tracker", "_pid"),
        ("multiprocessing.forkserver", "_forkserver", "_forkserver_pid"),
    ):
        pid = getattr(getattr(sys.modules.get(module), holder, None), member, None)
        if isinstance(pid, int):
            helpers.add(pid)
    return helpers


def _named(processes):
    return ", ".join("%d (%s)" % (process.pid, process.program) for process in processes)


def end_bringup_leftovers(bringup_logger):
    """Ends what still runs under this process (the bring-up worker server,
    a subreaper since it started) once its teardown is over, named in one
    warning on ``bringup_logger``; Python's own helpers are left to end with
    the process. Returns the processes ended."""
    ended = {}
    # another look after each round: a process may have forked meanwhile
    # outside the tree that was being ended (its orphans come back here)
    for _ in range(LEFTOVER_ROUNDS):
        if not has_children():
            break
        helpers = _python_helpers()
        left = [p for p in descendants(os.getpid()) if p.pid not in helpers and p.key not in ended]
        if not left:
            break
        if len(left) == 1:
            line = "Bring-up left process %s running after its teardown: ending it" % _named(left)
        else:
            line = "Bring-up left processes %s running after its teardown: ending them" % _named(left)
        bringup_logger.warning(line)
        for process in end(left, roots=[p.pid for p in left], reap=True):
            ended[process.key] = process
    return list(ended.values())


def _terminated(device_name, signum, frame):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    try:
        end_leftovers(device_name)
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGTERM)


def _running_threads():
    """The threads of this process other than the calling one that would
    hold its exit (daemon threads do not)."""
    current = threading.current_thread()
    return [t for t in threading.enumerate() if t is not current and not t.daemon and t.is_alive()]


def wait_for_threads(grace=THREAD_GRACE_SEC):
    """Waits, ``grace`` seconds at most, for the threads that would hold
    this process's exit; returns those still running."""
    deadline = time.monotonic() + grace
    for thread in _running_threads():
        thread.join(max(0.0, deadline - time.monotonic()))
    return _running_threads()


def warn_threads(device_name, threads):
    """Names, in one warning each, the threads the clean of a device left
    running, before its worker ends without them."""
    for thread in threads:
        logger.warning(
            "Clean of device %s left thread %s running: its worker ends without it", device_name, thread.name
        )


def warn_leftovers(device_name, processes):
    """Names, in one warning each, the processes the clean of a device left
    running (by program and pid), before they are ended."""
    for process in processes:
        logger.warning(
            "Clean of device %s left process %d running (%s): ending it", device_name, process.pid, process.program
        )


def _signal(process, signum):
    """Signals the process if it is still the one seen."""
    now = read(process.pid)
    if now is None or now.start != process.start:
        return
    try:
        os.kill(process.pid, signum)
    except OSError as error:
        if error.errno != errno.ESRCH:
            raise


def _reap_children():
    """Reaps this process's ended children (orphans adopted as subreaper)."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def freeze(root):
    """Stops ``root``'s descendants (SIGSTOP cannot be refused, and a stopped
    process forks no more) until no new one appears; returns them."""
    stopped = {}
    for _ in range(FREEZE_ROUNDS):
        fresh = [p for p in descendants(root) if p.key not in stopped]
        if not fresh:
            break
        for process in fresh:
            _signal(process, signal.SIGSTOP)
            stopped[process.key] = process
    return list(stopped.values())


def end(processes, roots=(), reap=False, grace=LEFTOVER_GRACE_SEC):
    """Ends ``processes``: SIGTERM (and SIGCONT, should they be stopped),
    ``grace`` seconds to go, then SIGKILL for those left. Descendants of
    the ``roots`` pids that appear meanwhile are ended with them. With
    ``reap`` this process is their subreaper and reaps them. Returns every
    process ended, the late ones included."""
    ended = {p.key: p for p in processes}
    for process in ended.values():
        _signal(process, signal.SIGTERM)
        _signal(process, signal.SIGCONT)
    deadline = time.monotonic() + grace
    while True:
        if reap:
            _reap_children()
        for root in roots:
            for process in descendants(root):
                if process.key not in ended:
                    ended[process.key] = process
                    _signal(process, signal.SIGTERM)
        if not any(_alive(p) for p in ended.values()) or time.monotonic() >= deadline:
            break
        time.sleep(POLL_INTERVAL_SEC)
    for _ in range(FREEZE_ROUNDS):
        left = [p for p in ended.values() if _alive(p)]
        for root in roots:
            left += [p for p in freeze(root) if p.key not in ended]
        if not left:
            break
        for process in left:
            ended[process.key] = process
            _signal(process, signal.SIGKILL)
        if reap:
            _reap_children()
        time.sleep(POLL_INTERVAL_SEC)
    if reap:
        _wait_children(time.monotonic() + grace)
    return list(ended.values())


def _wait_children(deadline):
    """Reaps the killed children (bounded: a killed process ends at once)."""
    while True:
        _reap_children()
        if not has_children() or time.monotonic() >= deadline:
            return
        time.sleep(POLL_INTERVAL_SEC)
