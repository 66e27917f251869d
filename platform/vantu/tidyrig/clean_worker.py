"""The clean engine's worker: a ``TidyrigWorker`` that ends, before it goes,
every process its cleaner left running, that leaves Control-C to the tool
process, and that does not outlive the tool.
"""

import multiprocessing
import os
import sys

from vantu.tidyrig import process_tree
from vantu.tidyrig.worker import TidyrigWorker

__tidyrig_infra__ = True

__all__ = ["CleanWorker"]


class CleanWorker(TidyrigWorker):
    """Cleans one device in a forked child that is the subreaper of
    everything its cleaner starts; when the clean ends, or the engine asks
    it to end (SIGTERM, or a hang-up), the processes still running under it
    are ended and named in a warning. Control-C is left to the tool
    process, which ends the workers. When the tool dies however it dies
    (SIGKILL included), the system sends the worker SIGTERM, which ends it
    the same way; a worker whose tool died before it could ask for that
    ends at once, its cleaner not started. Threads the cleaner started get
    ``process_tree.THREAD_GRACE_SEC`` after the clean returned; the worker
    then ends without those still running, each named in a warning."""

    def run(self):
        name = self.device.name
        left = []

        def clean():
            TidyrigWorker.run(self)
            left.extend(process_tree.wait_for_threads())

        process_tree.clean_as_subreaper(name, multiprocessing.parent_process().pid, clean)
        left = [thread for thread in left if thread.is_alive()]
        if not left:
            return
        process_tree.warn_threads(name, left)
        # the exit of a multiprocessing child joins every such thread first
        for stream in (sys.stdout, sys.stderr):
            try:
                if stream is not None:
                    stream.flush()
            except (OSError, ValueError):
                pass
        os._exit(0)
