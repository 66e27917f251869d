"""Says once per run that the run-info directory is out of room (no space
left, or the disk quota spent), in whichever process of the run meets it
first: a full disk then gives one error line, not one for every record that
cannot be written.

The writers into the run-info directory (the task log handler, the clean
reporter) call ``tell(directory, error)`` when a write fails for want of
room; ``arm()`` starts a new run (the task log handler arms it when its
file is chosen).  A writer whose failure fails the run raises
``RunInfoOutOfRoom``, which the run's failure report shows as that line,
unless a process of the run told it already: the line stays the run's only
word on it.
"""

import errno
import logging
import os

__all__ = ["is_out_of_room", "tell", "arm", "TEXT", "RunInfoOutOfRoom"]

logger = logging.getLogger(__name__)

OUT_OF_ROOM_ERRNOS = frozenset((errno.ENOSPC, errno.EDQUOT))
TEXT = "The run-info directory %s is out of room (%s): the run's files there are incomplete"

#: the read end of a pipe that holds one byte, the right to tell: processes
#: forked after ``arm()`` share it, and a pipe read is atomic, so exactly one
#: process of the run takes the byte; the write end is closed, so a read
#: after that gives the end of file at once
_token = None


def is_out_of_room(error):
    return isinstance(error, OSError) and error.errno in OUT_OF_ROOM_ERRNOS


def arm():
    """A new run: the next out-of-room failure, in this process or one forked
    from it from now on, is told."""
    global _token
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, b"!")
    finally:
        os.close(write_end)
    previous, _token = _token, read_end
    if previous is not None:
        os.close(previous)


def _take():
    try:
        return os.read(_token, 1) == b"!"
    except OSError:
        return False


class RunInfoOutOfRoom(OSError):
    """A write into the run-info directory ``directory`` failed for want of
    room (``error``, the write's own error, gives the errno and its text).
    Its text is the run's out-of-room line."""

    def __init__(self, directory, error):
        OSError.__init__(self, error.errno, error.strerror)
        self.directory = directory

    def __str__(self):
        return TEXT % (self.directory, self.strerror or os.strerror(self.errno))

    def __tidyrig_one_line__(self):
        """The line the run's failure report shows for this error: its text,
        or none when a process of the run has told it already."""
        return str(self) if _take() else None


def tell(directory, error):
    """Logs the one error line of the run about the run-info directory
    ``directory`` being out of room, unless a process of the run already
    did."""
    if _take():
        logger.error(TEXT, directory, error.strerror or error)


arm()
