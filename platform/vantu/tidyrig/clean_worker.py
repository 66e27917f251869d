"""The clean engine's worker: a ``TidyrigWorker`` that ends, before it goes,
every process its cleaner left running, and that leaves Control-C to the
tool process.

Loaded by the engine when it first cleans (it loads ``worker``, which the
engine must not load while it loads).
"""

import os
import signal

from vantu.tidyrig import process_tree
from vantu.tidyrig.engine import warn_leftovers
from vantu.tidyrig.worker import TidyrigWorker

__tidyrig_infra__ = True

__all__ = ["CleanWorker"]


class CleanWorker(TidyrigWorker):
    """Cleans one device in a forked child that is the subreaper of
    everything its cleaner starts; when the clean ends, or the engine asks
    it to end (SIGTERM), the processes still running under it are ended
    and named in a warning. Control-C is ignored: the tool process hears it
    and ends the workers."""

    def run(self):
        process_tree.become_child_subreaper()
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, self._terminated)
        try:
            TidyrigWorker.run(self)
        finally:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            self.end_leftovers()

    def end_leftovers(self):
        if not process_tree.has_children():
            return
        left = process_tree.descendants(os.getpid())
        warn_leftovers(self.device.name, left)
        late = process_tree.end(left, roots=[os.getpid()], reap=True)
        warn_leftovers(self.device.name, [p for p in late if p.key not in {q.key for q in left}])

    def _terminated(self, signum, frame):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        try:
            self.end_leftovers()
        finally:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGTERM)
