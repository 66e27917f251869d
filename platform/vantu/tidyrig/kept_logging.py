"""The tool's logging kept through the loading of plug-ins.

A plug-in module (or a library it imports) may configure logging at
import with ``logging.config.dictConfig`` or ``fileConfig``: that closes
every handler there is, the task log's included, replaces the root
logger's handlers and level, and by default disables every logger that
existed before. ``ToolLogging`` notes the root logger and the loggers
enabled before the loading; ``restore()`` gives them back: the root's
handlers and level, a task log closed meanwhile reopened on its file, the
loggers that were enabled enabled again. What the plug-in set up for
itself (its handlers, kept on the root beside the tool's, its own
loggers) stays as it made it.
"""

import logging

__all__ = ["ToolLogging"]


class ToolLogging(object):
    def __init__(self):
        self.root = logging.getLogger()
        self.level = self.root.level
        self.handlers = list(self.root.handlers)
        # the task log's file, for each handler that writes one now (a task
        # log that stopped for want of room stays stopped)
        self.files = {
            id(h): h.logfile
            for h in self.handlers
            if getattr(h, "logfile", None) and getattr(h, "_stream", None) is not None
        }
        manager = logging.Logger.manager
        self.enabled = [
            each for each in manager.loggerDict.values() if isinstance(each, logging.Logger) and not each.disabled
        ]

    def restore(self):
        for handler in self.handlers:
            logfile = self.files.get(id(handler))
            if logfile and getattr(handler, "_stream", True) is None:
                # closed by a configuration: appended to again
                handler.changeFile(logfile)
            if handler not in self.root.handlers:
                self.root.addHandler(handler)
        self.root.setLevel(self.level)
        for each in self.enabled:
            each.disabled = False
