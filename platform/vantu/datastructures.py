"""Stand-in for the framework's data structures: a dictionary with
attribute access and a small text tree used by report texts."""

__all__ = ["AttrDict", "TreeNode"]


class AttrDict(dict):
    """A ``dict`` whose entries can also be read and written as attributes.

    Missing entries raise ``AttributeError`` on attribute access (so ``copy``,
    ``pickle`` and ``hasattr`` behave), ``KeyError`` on item access.  Nested
    mappings are kept as they are, not converted.
    """

    __slots__ = ()

    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __dir__(self):
        return list(super().__dir__()) + [key for key in self if isinstance(key, str)]

    def copy(self):
        return type(self)(self)

    def __repr__(self):
        return "%s(%s)" % (type(self).__name__, dict.__repr__(self))


class TreeNode(object):
    """One node of a text tree; its text form renders the whole subtree::

    root
    |-- first child
    |   `-- grandchild
    `-- second child
    """

    def __init__(self, text):
        self.text = str(text)
        self.children = []

    def add_child(self, child):
        """Add ``child`` (a ``TreeNode`` or a text) under this node and return
        the child node."""
        if not isinstance(child, TreeNode):
            child = TreeNode(child)
        self.children.append(child)
        return child

    def _lines(self, prefix, is_last, is_root):
        text_lines = self.text.splitlines() or [""]
        if is_root:
            child_prefix = ""
            for line in text_lines:
                yield line
        else:
            child_prefix = prefix + ("    " if is_last else "|   ")
            yield prefix + ("`-- " if is_last else "|-- ") + text_lines[0]
            # further lines of a multi-line text stay under their node
            for line in text_lines[1:]:
                yield child_prefix + line
        for position, child in enumerate(self.children):
            last = position == len(self.children) - 1
            for line in child._lines(child_prefix, last, False):
                yield line

    def __str__(self):
        return "\n".join(self._lines("", True, True))

    def __repr__(self):
        return "TreeNode(%r, children=%d)" % (self.text, len(self.children))
