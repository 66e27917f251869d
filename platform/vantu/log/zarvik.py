"""Stand-in for the framework's screen log formatter: the level name in
colour on a terminal."""

import logging
import sys

from .handlers import DEFAULT_FORMAT

__all__ = ["ColouredScreenFormatter"]

_RESET = "\033[0m"
_COLOURS = {
    logging.DEBUG: "\033[36m",  # cyan
    logging.INFO: "\033[32m",  # green
    logging.WARNING: "\033[33m",  # yellow
    logging.ERROR: "\033[31m",  # red
    logging.CRITICAL: "\033[1;31m",  # bold red
}


class ColouredScreenFormatter(logging.Formatter):
    """Formats like the screen handler and colours the level name.

    ``use_colour`` none (the default) colours only when standard output is a
    terminal at the time the formatter is made.
    """

    def __init__(self, fmt=DEFAULT_FORMAT, datefmt=None, use_colour=None):
        logging.Formatter.__init__(self, fmt, datefmt)
        if use_colour is None:
            isatty = getattr(sys.stdout, "isatty", None)
            use_colour = bool(isatty and isatty())
        self.use_colour = use_colour

    def format(self, record):
        if not self.use_colour:
            return logging.Formatter.format(self, record)
        colour = _COLOURS.get(record.levelno)
        if colour is None:
            return logging.Formatter.format(self, record)
        original = record.levelname
        record.levelname = colour + original + _RESET
        try:
            return logging.Formatter.format(self, record)
        finally:
            record.levelname = original
