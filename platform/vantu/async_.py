"""Stand-in for the framework's parallel call: runs several callables at
once, each in a forked child process, within one time limit."""

import logging
import multiprocessing
import multiprocessing.connection
import sys
import time
import traceback

__all__ = ["pcall", "PcallError", "PcallTimeoutError"]

logger = logging.getLogger(__name__)

#: seconds a child gets to end after SIGTERM before it is killed
TERMINATE_GRACE_SEC = 5.0


class PcallError(Exception):
    """One or more children of a parallel call failed.  ``errors`` maps the
    position of each failed target to a text (its traceback, or how it
    ended)."""

    def __init__(self, message, errors=None):
        Exception.__init__(self, message)
        self.errors = dict(errors or {})


class PcallTimeoutError(PcallError, TimeoutError):
    """Children were still running when the time limit ran out; they were
    terminated.  ``pending`` lists their positions."""

    def __init__(self, message, errors=None, pending=()):
        PcallError.__init__(self, message, errors)
        self.pending = list(pending)


def _child_main(connection, target, kwargs):
    # Runs in the forked child.  Exactly one message goes back: (True, result)
    # or (False, traceback text).
    try:
        result = target(**kwargs)
    except BaseException:
        connection.send((False, traceback.format_exc()))
        connection.close()
        sys.exit(1)
    try:
        connection.send((True, result))
    except Exception:
        # a result that cannot travel back is dropped, the call still counts
        connection.send((True, None))
    connection.close()


class _Child(object):
    def __init__(self, position, process, reader):
        self.position = position
        self.process = process
        self.reader = reader
        self.outcome = None  # (ok, value) once known


def _stop(process):
    if process.is_alive():
        process.terminate()
        process.join(TERMINATE_GRACE_SEC)
    if process.is_alive():
        process.kill()
    process.join()


def pcall(targets, *, timeout=None, **iterables):
    """Call every target of ``targets`` in a forked child of its own, all at
    the same time, and wait for them.

    Each keyword argument is a sequence with one item per target; target
    number i is called with each keyword bound to item i of its sequence
    (``pcall(targets=[a, b], device=[d1, d2])`` calls ``a(device=d1)`` and
    ``b(device=d2)``).  ``timeout`` is the limit in seconds for all of them
    together (none: no limit).

    Returns the targets' results in target order (a result that cannot be
    sent back from the child is given as none).  Raises
    ``PcallTimeoutError`` when children were still running at the limit
    (they are terminated first), else ``PcallError`` when any target raised
    or its child died.  An interrupt while waiting terminates all children
    and propagates.
    """
    targets = list(targets)
    count = len(targets)
    arguments = {}
    for name, values in iterables.items():
        values = list(values)
        if len(values) != count:
            raise ValueError("pcall: %r has %d item(s) for %d target(s)" % (name, len(values), count))
        arguments[name] = values
    if timeout is not None and timeout < 0:
        raise ValueError("pcall: timeout must not be negative")
    if not targets:
        return []

    context = multiprocessing.get_context("fork")
    children = []
    try:
        for position, target in enumerate(targets):
            kwargs = {name: values[position] for name, values in arguments.items()}
            reader, writer = context.Pipe(duplex=False)
            process = context.Process(
                target=_child_main,
                args=(writer, target, kwargs),
                name="pcall-%d-%s" % (position, getattr(target, "__name__", "target")),
            )
            process.start()
            # only the child may hold the writing end, so that its death
            # shows as end-of-file on the reading end
            writer.close()
            children.append(_Child(position, process, reader))
        logger.debug("pcall started %d child(ren): %s", count, [child.process.pid for child in children])

        deadline = None if timeout is None else time.monotonic() + timeout
        waiting = {child.reader: child for child in children}
        while waiting:
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                break
            for reader in multiprocessing.connection.wait(list(waiting), remaining):
                child = waiting.pop(reader)
                try:
                    child.outcome = reader.recv()
                except (EOFError, OSError):
                    child.outcome = None
                reader.close()

        pending = [child for child in children if child.reader in waiting]
        for child in pending:
            child.reader.close()
            _stop(child.process)
        for child in children:
            if child not in pending:
                child.process.join(TERMINATE_GRACE_SEC)
                _stop(child.process)
    except BaseException:
        for child in children:
            try:
                _stop(child.process)
            except Exception:
                pass
        raise

    errors = {}
    for child in children:
        if child in pending:
            continue
        if child.outcome is None:
            errors[child.position] = "child (pid %s) ended with exit code %s without a result" % (
                child.process.pid,
                child.process.exitcode,
            )
        elif not child.outcome[0]:
            errors[child.position] = child.outcome[1]

    if pending:
        positions = [child.position for child in pending]
        raise PcallTimeoutError(
            "pcall: %d of %d child(ren) still running after %s s were terminated (targets %s)"
            % (len(pending), count, timeout, positions),
            errors=errors,
            pending=positions,
        )
    if errors:
        details = "\n".join("target %d:\n%s" % (position, text) for position, text in sorted(errors.items()))
        raise PcallError("pcall: %d of %d child(ren) failed\n%s" % (len(errors), count, details), errors)
    return [child.outcome[1] for child in children]
