"""The clean engine's worker: a ``TidyrigWorker`` that ends, before it goes,
every process its cleaner left running, that leaves Control-C to the tool
process, and that does not outlive the tool.
"""

import multiprocessing
import os
import signal

from vantu.tidyrig import process_tree
from vantu.tidyrig.worker import TidyrigWorker

__tidyrig_infra__ = True

__all__ = ["CleanWorker"]


class CleanWorker(TidyrigWorker):
    """Cleans one device in a forked child that is the subreaper of
    everything its cleaner starts; when the clean ends, or the engine asks
    it to end (SIGTERM), the processes still running under it are ended
    and named in a warning. Control-C is ignored: the tool process hears it
    and ends the workers. When the tool dies however it dies (SIGKILL
    included), the system sends the worker SIGTERM, which ends it the same
    way; a worker whose tool died before it could ask for that ends at
    once, its cleaner not started."""

    def run(self):
        process_tree.become_child_subreaper()
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, self._terminated)
        # asked for only once SIGTERM ends the worker; the tool is then
        # looked at, so that a death before the request is not missed
        if not process_tree.follow_parent(multiprocessing.parent_process().pid):
            signal.raise_signal(signal.SIGTERM)
        try:
            TidyrigWorker.run(self)
        finally:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            self.end_leftovers()

    def end_leftovers(self):
        if not process_tree.has_children():
            return
        left = process_tree.descendants(os.getpid())
        process_tree.warn_leftovers(self.device.name, left)
        late = process_tree.end(left, roots=[os.getpid()], reap=True)
        process_tree.warn_leftovers(self.device.name, [p for p in late if p.key not in {q.key for q in left}])

    def _terminated(self, signum, frame):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        try:
            self.end_leftovers()
        finally:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGTERM)
