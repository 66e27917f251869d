"""Stand-in for the host framework's logging package: the managed handler
registry (``managed_handlers.screen`` and ``managed_handlers.tasklog``) and
the warning switches (``vantu.log.warnings``)."""

from . import warnings
from .handlers import ManagedHandlers, ScreenHandler, TaskLogHandler

__all__ = ["managed_handlers", "warnings", "ManagedHandlers", "ScreenHandler", "TaskLogHandler"]

#: the process-wide handler registry
managed_handlers = ManagedHandlers()
