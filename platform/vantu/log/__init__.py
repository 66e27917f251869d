"""Stand-in for the framework's logging package: the managed handler
registry (``managed_handlers.screen`` and ``managed_handlers.tasklog``), the
warning switches (``vantu.log.warnings``) and the one line of a run whose
run-info directory is out of room (``vantu.log.out_of_room``)."""

from . import warnings
from .handlers import ManagedHandlers, ScreenHandler, TaskLogHandler

__all__ = ["managed_handlers", "warnings", "ManagedHandlers", "ScreenHandler", "TaskLogHandler"]

#: the process-wide handler registry
managed_handlers = ManagedHandlers()
