"""Stand-in for the host framework's YAML package: the safe ``Loader`` and the
``MarkupError`` raised for unresolved markups."""

from .exceptions import LoadError, MarkupError
from .loader import Loader

__all__ = ["Loader", "MarkupError", "LoadError"]
