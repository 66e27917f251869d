"""Stand-in for the framework's ``tidyrig`` exceptions module: the error
classes of bring-up and clean, and the wrappers that carry errors across
process boundaries."""

import errno
import pickle
import traceback
import xmlrpc.client

__tidyrig_infra__ = True

__all__ = [
    "TidyrigError",
    "BringupWorkerException",
    "BringupExceptionWithTraceback",
    "CleanExceptionWithTraceback",
    "OriginalErrorText",
    "ServerNotStarted",
    "FailedToCreateBringupWorker",
    "NoOrchestratorSpecified",
    "TopologyTerminatedDueToSignal",
    "NoConnectionError",
    "format_exception",
    "text_of_error",
    "UNPRINTABLE",
]


def format_exception(etype, value, tb, limit=None, chain=True):
    """The traceback of an error as a list of text lines, each ending in a
    line break; joined they give the text the interpreter prints."""
    return traceback.format_exception(etype, value, tb, limit=limit, chain=chain)


#: how an error whose text cannot be made is shown
UNPRINTABLE = "<unprintable object>"


def text_of_error(error):
    """The text of ``error`` (``str(error)``), or ``UNPRINTABLE`` when its
    ``__str__`` fails or gives no text: an error path never fails on the
    error it reports."""
    try:
        return str(error)
    except Exception:
        return UNPRINTABLE


def error_traceback(error):
    """The traceback text of ``error`` (causes and contexts included), its
    last line showing its text as ``text_of_error`` gives it (Python's own words
    for a text that cannot be made differ between releases)."""
    lines = format_exception(type(error), error, getattr(error, "__traceback__", None))
    if text_of_error(error) is UNPRINTABLE:
        last = traceback.format_exception_only(type(error), error)
        if last and lines[-len(last) :] == last:
            lines[-len(last)] = "%s: %s\n" % (last[0].split(":", 1)[0], UNPRINTABLE)
    return "".join(lines)


def _error_label(error):
    text = text_of_error(error)
    return "%s: %s" % (type(error).__name__, text) if text else type(error).__name__


class TidyrigError(Exception):
    """Base of this package's own error classes."""


class _FixedMessageError(TidyrigError):
    """An error built without arguments that carries a fixed message."""

    message = ""

    def __init__(self, message=None):
        TidyrigError.__init__(self, self.message if message is None else message)


class BringupWorkerException(TidyrigError):
    """The user-facing error of a failed bring-up worker attempt."""


class ServerNotStarted(_FixedMessageError):
    message = "The bringup worker server did not report a port in time: it did not start."


class FailedToCreateBringupWorker(_FixedMessageError):
    message = (
        "The bringup worker could not be created: the orchestrator failed during its "
        "construction (see the task log for details)."
    )


class NoOrchestratorSpecified(_FixedMessageError):
    message = (
        "No orchestrator specified: name one with -orchestrator or with the 'class' "
        "entry of the bringup section of the clean file."
    )


class TopologyTerminatedDueToSignal(_FixedMessageError):
    message = "The topology was terminated because a signal was received."


class NoConnectionError(TidyrigError):
    """The RPC client could not reach the worker server process listening on
    ``port`` (process id ``pid``)."""

    def __init__(self, port, pid):
        TidyrigError.__init__(self, port, pid)
        self.port = port
        self.pid = pid

    def __str__(self):
        return "Could not connect to the bringup worker server on port %s (pid %s)." % (self.port, self.pid)


def _is_connection_refused(error):
    if isinstance(error, ConnectionRefusedError):
        return True
    return isinstance(error, OSError) and error.errno == errno.ECONNREFUSED


class BringupExceptionWithTraceback(TidyrigError):
    """Wraps an error caught in bring-up code.

    ``error`` is the error, ``tb`` its traceback text (just the error line
    when it carries no traceback).  ``get_user_exception()`` builds the error
    to raise in its place: a new ``BringupWorkerException`` whose text
    carries the original error and whose ``__cause__`` is it.

    - An ``xmlrpc.client.Fault`` (an error of the worker server process that
      came back over the RPC link): its fault text, which names the remote
      error class and message.
    - A refused connection: says that the worker server refused it.
    - A ``BringupWorkerException``: its own text, unchanged.
    - Anything else: the error's traceback text, so that it survives the
      trip over the RPC link as a fault text.
    """

    def __init__(self, error, tb=None):
        TidyrigError.__init__(self, error)
        self.error = error
        if tb is None:
            tb = "".join(format_exception(type(error), error, error.__traceback__))
        self.tb = tb

    def user_message(self):
        error = self.error
        if isinstance(error, xmlrpc.client.Fault):
            return "Bringup worker failed (fault %s): %s" % (error.faultCode, error.faultString)
        if _is_connection_refused(error):
            return "Bringup worker refused the connection: %s" % _error_label(error)
        if isinstance(error, BringupWorkerException):
            return text_of_error(error)
        if self.tb.startswith("Traceback"):
            return "Bringup worker failed: %s\n%s" % (_error_label(error), self.tb.rstrip("\n"))
        return "Bringup worker failed: %s" % _error_label(error)

    def get_user_exception(self):
        user_error = BringupWorkerException(self.user_message())
        user_error.__cause__ = self.error
        return user_error

    def __str__(self):
        return self.user_message()

    def __repr__(self):
        return "BringupExceptionWithTraceback(%r)" % (self.error,)

    def __reduce__(self):
        return (type(self), (_transferable(self.error), self.tb))


class OriginalErrorText(Exception):
    """Stands in, after a trip between processes, for an error that could not
    be pickled: ``type_name`` is the qualified class name of the original,
    ``text`` its message."""

    def __init__(self, type_name, text):
        Exception.__init__(self, type_name, text)
        self.type_name = type_name
        self.text = text

    def __str__(self):
        return "%s: %s" % (self.type_name, self.text) if self.text else self.type_name


def _qualified_name(cls):
    module = getattr(cls, "__module__", None)
    if module in (None, "builtins"):
        return cls.__qualname__
    return "%s.%s" % (module, cls.__qualname__)


def _transferable(error):
    """``error`` when it survives a pickle round trip, else its text stand-in."""
    if error is None:
        return None
    try:
        pickle.loads(pickle.dumps(error))
    except Exception:
        return OriginalErrorText(_qualified_name(type(error)), text_of_error(error))
    return error


class CleanExceptionWithTraceback(TidyrigError):
    """The error of a failed device clean, made to cross process boundaries.

    Built in the clean worker process from the caught ``error`` and the
    ``device_name``.  Members: ``device_name``; ``tb``, the traceback text of
    the error (causes and contexts included); ``error_type``, the qualified
    class name of the error; ``error_text``, its message; ``error``, the
    error itself.  Pickling keeps every member; an error that cannot be
    pickled (or unpickled) travels as an ``OriginalErrorText`` with its class
    name and text.
    """

    def __init__(self, error, device_name, tb=None, error_type=None, error_text=None):
        self.error = error
        self.device_name = device_name
        self.error_type = _qualified_name(type(error)) if error_type is None else error_type
        self.error_text = text_of_error(error) if error_text is None else error_text
        if tb is None:
            tb = error_traceback(error)
        self.tb = tb
        TidyrigError.__init__(self, error, device_name)

    def __str__(self):
        if self.error_text:
            return "Clean of device %s failed with %s: %s" % (self.device_name, self.error_type, self.error_text)
        return "Clean of device %s failed with %s" % (self.device_name, self.error_type)

    def __reduce__(self):
        return (
            type(self),
            (_transferable(self.error), self.device_name, self.tb, self.error_type, self.error_text),
        )
