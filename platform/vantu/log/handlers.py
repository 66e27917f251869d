"""Stand-in for the framework's managed log handlers: the screen handler
and the task log handler, whose file can be switched and which gives forked
child processes log files of their own."""

import contextlib
import io
import logging
import os
import sys

from . import out_of_room

__all__ = ["ScreenHandler", "TaskLogHandler", "ManagedHandlers", "DEFAULT_FORMAT"]

DEFAULT_FORMAT = "%(asctime)s: %%%(name)s-%(levelname)s: %(message)s"


class ScreenHandler(logging.StreamHandler):
    """Writes to whatever ``sys.stdout`` is at the moment of each record, so a
    replaced standard output (a capture, a redirection) is followed."""

    def __init__(self):
        logging.StreamHandler.__init__(self, sys.stdout)
        self.setFormatter(logging.Formatter(DEFAULT_FORMAT))

    @property
    def stream(self):
        return sys.stdout

    @stream.setter
    def stream(self, value):
        # the stream always follows sys.stdout; setStream() has no effect
        pass


def _open_log(path):
    """``path`` opened for appending: a new log is made as the tool makes
    each of its files (exclusively, never through a link, never writable by
    every account); a log that is there is appended to, never through a
    link at its name."""
    # imported when used: the tool's package imports this module
    from vantu.tidyrig._core import open_new_file

    try:
        return io.open(path, "a", encoding="utf-8", errors="backslashreplace", opener=open_new_file)
    except FileExistsError:
        pass
    return io.open(path, "a", encoding="utf-8", errors="backslashreplace", opener=_existing_file)


def _existing_file(path, flags):
    return os.open(path, (flags | os.O_NOFOLLOW) & ~os.O_CREAT)


class TaskLogHandler(logging.Handler):
    """The task log: a file handler whose file is chosen with ``changeFile``.

    Records are dropped until a file has been chosen.  In a process forked
    after the handler was set up, the first record decides the child's file:

    - inside ``next_fork_logfile(name)`` in the parent, the child writes to
      ``name`` in the directory of the parent's file;
    - otherwise, while forked logging is on (``enableForked()``), to the name
      made from ``forked_log_pattern``, where ``{parent}`` is the parent's file
      path without its extension and ``{pid}`` the child's process id; the
      parent's extension is added back (Tidyrig.log gives
      "Tidyrig:pid-1234.log" with the default pattern);
    - otherwise it keeps appending to the parent's file.

    A file that fails for want of room is told once (see ``out_of_room``)
    and written no more: the records that follow are dropped, until
    ``changeFile``.
    """

    def __init__(self, logfile=None, pattern="{parent}:pid-{pid}"):
        logging.Handler.__init__(self)
        self.setFormatter(logging.Formatter(DEFAULT_FORMAT))
        self.forked_log_pattern = pattern
        self.forkRegistered = False
        self._next_fork_name = None
        self._logfile = None
        self._stream = None
        self._owner_pid = os.getpid()
        if logfile:
            self.changeFile(logfile)

    @property
    def logfile(self):
        return self._logfile

    def changeFile(self, path):
        """Write to ``path`` from now on (appending; directories must exist).
        A new file starts a new run: its lack of room will be told again."""
        self._open(path)
        out_of_room.arm()

    def _open(self, path):
        self.acquire()
        try:
            self._close_stream()
            self._logfile = os.fspath(path)
            # a character UTF-8 cannot hold (a byte of a file name kept as a
            # surrogate escape) is written as its backslash escape
            self._stream = _open_log(self._logfile)
            self._owner_pid = os.getpid()
        finally:
            self.release()

    def enableForked(self):
        self.forkRegistered = True

    def disableForked(self):
        self.forkRegistered = False

    @contextlib.contextmanager
    def next_fork_logfile(self, name):
        """Processes forked inside this context write their task log to
        ``name`` (in the directory of the current file)."""
        previous = self._next_fork_name
        self._next_fork_name = name
        try:
            yield self
        finally:
            self._next_fork_name = previous

    def _child_logfile(self):
        parent = self._logfile
        directory = os.path.dirname(parent)
        if self._next_fork_name:
            return os.path.join(directory, self._next_fork_name)
        if self.forkRegistered:
            stem, extension = os.path.splitext(parent)
            return self.forked_log_pattern.format(parent=stem, pid=os.getpid()) + extension
        return None

    def _follow_fork(self):
        child_file = self._child_logfile() if self._logfile else None
        self._owner_pid = os.getpid()
        self._next_fork_name = None
        if child_file:
            # the parent's stream object is a copy shared with the parent:
            # leave it to the parent and open our own file
            self._stream = None
            self._open(child_file)

    def emit(self, record):
        try:
            if os.getpid() != self._owner_pid:
                self._follow_fork()
            if self._stream is None:
                return
            self._stream.write(self.format(record) + "\n")
            self._stream.flush()
        except OSError as error:
            if not out_of_room.is_out_of_room(error):
                self.handleError(record)
                return
            self._close_stream()
            out_of_room.tell(os.path.dirname(self._logfile), error)
        except Exception:
            self.handleError(record)

    def _close_stream(self):
        if self._stream is not None and os.getpid() == self._owner_pid:
            try:
                self._stream.close()
            except Exception:
                # a close that cannot write what it holds still closes
                pass
        self._stream = None

    def close(self):
        self.acquire()
        try:
            self._close_stream()
        finally:
            self.release()
        logging.Handler.close(self)


class ManagedHandlers(object):
    """Registry of the framework's handlers: ``screen`` and ``tasklog``."""

    def __init__(self):
        self.screen = ScreenHandler()
        self.tasklog = TaskLogHandler()

    def __iter__(self):
        return iter((self.screen, self.tasklog))
