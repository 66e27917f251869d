"""Stand-in for the framework's YAML error classes."""

__all__ = ["MarkupError", "LoadError"]


class MarkupError(Exception):
    """A markup (such as ``%{a.b.c}``) in a YAML value could not be resolved."""


class LoadError(ValueError):
    """A YAML document could not be read as the kind of content expected."""
