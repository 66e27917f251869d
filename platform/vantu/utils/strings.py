"""Stand-in for the framework's text helpers: conversions used as option
value types."""

__all__ = ["force_lower_str"]


def force_lower_str(value):
    """Return the text form of ``value`` in lower case (an option ``type``)."""
    return str(value).lower()
