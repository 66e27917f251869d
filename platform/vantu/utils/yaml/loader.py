"""Stand-in for the framework's YAML loader: reads YAML files or texts
safely into plain nested dictionaries, with libyaml's parser when PyYAML
has it."""

import copy
import gc
import io
import logging
import os
from collections.abc import Mapping

import yaml

from .exceptions import LoadError

__all__ = ["Loader", "safe_load"]

logger = logging.getLogger(__name__)

#: the safe loader built on libyaml, about two times faster on testbeds;
#: none when PyYAML was built without libyaml
FAST_SAFE_LOADER = getattr(yaml, "CSafeLoader", None)


def safe_load(source, fast_loader=FAST_SAFE_LOADER):
    """``yaml.safe_load(source)`` (a text, or a text stream whose ``name``
    errors show) through ``fast_loader`` (libyaml's safe loader; none: the
    pure-Python one only). Both build the same values.

    libyaml's errors leave out what the pure-Python loader's show (the text
    of the line, the name of an undefined alias, a tab or a bad escape) and
    at times name another column, and a text holding a lone surrogate fails
    in it as a ``UnicodeEncodeError``: a text libyaml refuses is read again
    by the pure-Python loader, whose error (or value) is the one given."""
    name = None
    if hasattr(source, "read"):
        name = getattr(source, "name", None)
        source = source.read()

    def document():
        if name is None:
            return source
        stream = io.StringIO(source)
        stream.name = name
        return stream

    # A large document makes millions of containers, none of them garbage
    # until the load ends: the collector's passes over them would cost
    # about twice the parse itself.
    collecting = gc.isenabled()
    gc.disable()
    try:
        if fast_loader is not None:
            try:
                return yaml.load(document(), Loader=fast_loader)
            except (yaml.YAMLError, UnicodeError):
                pass
        return yaml.load(document(), Loader=yaml.SafeLoader)
    finally:
        if collecting:
            gc.enable()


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

    ``fast_loader`` (a class member) is the loader tried first (see
    ``safe_load``).
    """

    fast_loader = FAST_SAFE_LOADER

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
            content = safe_load(text, self.fast_loader)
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
