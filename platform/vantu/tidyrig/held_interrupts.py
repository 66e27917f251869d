"""Work that is finished once begun, such as the run archive: the first
Control-C or SIGTERM that comes meanwhile is held until the work is done
and then raised as it would have been; a second one is let through at once,
so that a user who insists still stops the work.

Only Python handlers are held (the tool's: Control-C's default one, and
SIGTERM as Control-C while the tool holds it); a signal ignored or at its
default disposition is left so, and outside the main thread, where no
handler can be set, nothing is held."""

import signal
import threading

__all__ = ["FirstInterruptHeld"]

SIGNALS = (signal.SIGINT, signal.SIGTERM)


class FirstInterruptHeld(object):
    """``hold()`` before the work, ``give_back()`` on every way out of it,
    then ``raise_held()`` once it is done."""

    def __init__(self):
        self.heard = None
        self.previous = {}

    def hold(self):
        if threading.current_thread() is not threading.main_thread():
            return
        for signum in SIGNALS:
            handler = signal.getsignal(signum)
            if callable(handler):
                self.previous[signum] = handler
                signal.signal(signum, self._hold)

    def give_back(self):
        for signum, handler in self.previous.items():
            signal.signal(signum, handler)
        self.previous = {}

    def raise_held(self):
        """Raises the interrupt held, as its handler raises it; nothing when
        none came."""
        if self.heard is not None:
            (signum, frame, handler), self.heard = self.heard, None
            handler(signum, frame)

    def _hold(self, signum, frame):
        if self.heard is None:
            self.heard = (signum, frame, self.previous[signum])
            return
        # the second: the work is stopped as it would have been at the first
        handler = self.previous[signum]
        self.give_back()
        handler(signum, frame)
