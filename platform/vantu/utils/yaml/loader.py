"""Stand-in for the host framework's YAML loader: reads YAML files or texts
safely (``yaml.safe_load`` only) into plain nested dictionaries."""

import copy
import io
import logging
import os
from collections.abc import Mapping

import yaml

from .exceptions import LoadError

__all__ = ["Loader"]

logger = logging.getLogger(__name__)


class Loader(object):
    """Safe YAML loader.

    ``load(source)`` reads a document whose top level must be a mapping (an
    empty document gives ``{}``); ``load_arbitrary(source)`` accepts any top
    level value.  ``source`` may be:

    - a path (``str`` without a line break, or a path-like object): the file
      is read; a missing file raises ``FileNotFoundError``;
    - a YAML text: a ``str`` that holds at least one line break;
    - an open text stream (anything with ``read``);
    - a mapping: a deep copy is returned.
    """

    def load(self, source):
        content = self.load_arbitrary(source)
        if not isinstance(content, Mapping):
            raise LoadError(
                "YAML content of %s must be a mapping at the top level, not %s"
                % (self._describe(source), type(content).__name__)
            )
        return content

    def load_arbitrary(self, source):
        if isinstance(source, Mapping):
            return copy.deepcopy(dict(source))
        text, origin = self._read(source)
        logger.debug("Loading YAML from %s", origin)
        try:
            content = yaml.safe_load(text)
        except yaml.YAMLError as error:
            raise LoadError("Could not parse YAML from %s: %s" % (origin, error)) from error
        return {} if content is None else content

    @staticmethod
    def _describe(source):
        if isinstance(source, (str, os.PathLike)) and "\n" not in str(source):
            return repr(os.fspath(source))
        return "the given text"

    def _read(self, source):
        if hasattr(source, "read"):
            return source.read(), getattr(source, "name", "a stream")
        if isinstance(source, os.PathLike) or (isinstance(source, str) and "\n" not in source):
            path = os.fspath(source)
            with io.open(path, "r", encoding="utf-8") as stream:
                return stream.read(), path
        if isinstance(source, str):
            return source, "text"
        raise TypeError("cannot load YAML from %r" % (source,))
