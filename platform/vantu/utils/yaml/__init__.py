"""Stand-in for the framework's YAML package: the safe ``Loader``, its
``safe_load`` of a text, and the ``MarkupError`` raised for unresolved
markups."""

from .exceptions import LoadError, MarkupError
from .loader import Loader, safe_load

__all__ = ["Loader", "MarkupError", "LoadError", "safe_load"]
