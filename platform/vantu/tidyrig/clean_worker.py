"""The clean engine's worker: a ``TidyrigWorker`` that ends, before it goes,
every process its cleaner left running, that leaves Control-C to the tool
process, and that does not outlive the tool.
"""

import multiprocessing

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
        process_tree.clean_as_subreaper(
            self.device.name, multiprocessing.parent_process().pid, lambda: TidyrigWorker.run(self)
        )
