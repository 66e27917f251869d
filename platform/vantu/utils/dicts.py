"""Stand-in for the framework's dictionary helpers: recursive merging of
nested mappings."""

from collections.abc import Mapping, MutableMapping

__all__ = ["recursive_update"]


def recursive_update(target, source):
    """Merge ``source`` into ``target`` in place and return ``target``.

    Where both hold a mapping under the same key the two are merged
    recursively; in every other case the value of ``source`` replaces the one
    in ``target``.  Values taken from ``source`` are not copied.
    """
    for key, value in source.items():
        current = target.get(key) if isinstance(target, Mapping) else None
        if isinstance(value, Mapping) and isinstance(current, MutableMapping):
            recursive_update(current, value)
        else:
            target[key] = value
    return target
