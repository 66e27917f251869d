"""The run's screen (standard output and error) as a thing that may go
away: a reader that quits early (``| head``, a pager, ``grep -m1``, a
closed ssh channel, ``tee`` ended by Control-C) or a full disk under a
redirected output costs the run its screen and nothing else.

``keep_going_without_screen()`` puts a ``ScreenStream`` in front of
``sys.stdout`` and ``sys.stderr``. The first write or flush that fails
stops that stream for good: its descriptor is pointed at the null device
(so that what is still buffered, what C code writes and what processes
forked later write go nowhere, and the interpreter's last flush at exit
succeeds), later writes are dropped, and one warning of the tool's own
process says so, which reaches the task log (a forked process says it at
debug level). Every process of the run forked after it inherits
the streams; each finds out on its own that the screen is gone.

A process that turned SIGPIPE into an error of its own (the worker
server's guard) must not hear it for its screen: each write there is made
with SIGPIPE blocked, and the one a failed write raised is taken back.
"""

import errno
import logging
import os
import signal
import sys
import threading

from vantu.tidyrig import process_tree

__all__ = ["ScreenStream", "keep_going_without_screen"]

logger = logging.getLogger(__name__)

_CAN_BLOCK = hasattr(signal, "pthread_sigmask") and hasattr(signal, "sigtimedwait")


class ScreenStream(object):
    """A text stream that stops, instead of failing, once its reader is
    gone; every other member is the wrapped stream's."""

    def __init__(self, stream, name):
        self._stream = stream
        self._name = name
        self._gone = False
        self._lock = threading.Lock()
        self._owner = os.getpid()

    @property
    def wrapped(self):
        return self._stream

    def write(self, text):
        if not self._gone:
            try:
                self._call(self._stream.write, text)
            except (OSError, ValueError) as error:
                self._stop(error)
        return len(text)

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def flush(self):
        if not self._gone:
            try:
                self._call(self._stream.flush)
            except (OSError, ValueError) as error:
                self._stop(error)

    def __getattr__(self, name):
        return getattr(self._stream, name)

    def _call(self, operation, *args):
        handler = signal.getsignal(signal.SIGPIPE)
        if not (_CAN_BLOCK and callable(handler)):
            return operation(*args)
        previous = process_tree.current_mask()
        try:
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGPIPE})
            return operation(*args)
        except BrokenPipeError:
            # the signal the failed write raised is no one else's
            signal.sigtimedwait({signal.SIGPIPE}, 0)
            raise
        finally:
            if signal.SIGPIPE not in previous:
                signal.pthread_sigmask(signal.SIG_SETMASK, previous)

    def _stop(self, error):
        with self._lock:
            if self._gone:
                return
            self._gone = True
        try:
            descriptor = self._stream.fileno()
        except (OSError, ValueError, AttributeError):
            descriptor = None
        if descriptor is not None:
            null = os.open(os.devnull, os.O_WRONLY)
            try:
                os.dup2(null, descriptor)
            finally:
                os.close(null)
            try:
                # what is still buffered goes to the null device
                self._stream.flush()
            except (OSError, ValueError):
                pass
        why = errno.errorcode.get(getattr(error, "errno", None) or 0) or type(error).__name__
        # told once for the run, by the tool's own process; the processes it
        # forked share its task log
        tell = logger.warning if os.getpid() == self._owner else logger.debug
        tell("Screen output stopped (%s cannot be written: %s); the run goes on", self._name, why)


def keep_going_without_screen():
    """Puts a ScreenStream in front of sys.stdout and sys.stderr (once)."""
    for name in ("stdout", "stderr"):
        stream = getattr(sys, name)
        if stream is not None and not isinstance(stream, ScreenStream):
            setattr(sys, name, ScreenStream(stream, "standard output" if name == "stdout" else "standard error"))
