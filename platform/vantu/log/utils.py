"""Stand-in for the framework's logging utilities: framed headings, text
shortening and the extendable option help formatter."""

import argparse

__all__ = ["banner", "str_shortener", "ExtendableFormatter"]

BANNER_WIDTH = 80


def banner(text, width=BANNER_WIDTH, align="center"):
    """Return ``text`` framed in a box, as one text of several lines::

        +------------------------------------------------------------------+
        |                          Clean Information                        |
        +------------------------------------------------------------------+

    Each line of ``text`` gets a row of its own; the box grows for long
    lines.  ``align`` is "center" or "left".
    """
    lines = str(text).splitlines() or [""]
    inner = max([width - 4] + [len(line) for line in lines])
    border = "+" + "-" * (inner + 2) + "+"
    rows = [border]
    for line in lines:
        body = line.center(inner) if align == "center" else line.ljust(inner)
        rows.append("| " + body + " |")
    rows.append(border)
    return "\n".join(rows)


def str_shortener(text, max_len):
    """Return ``text`` unchanged when it has at most ``max_len`` characters,
    else cut to ``max_len`` characters ending in "..."."""
    text = str(text)
    if max_len < 0:
        raise ValueError("max_len must not be negative")
    if len(text) <= max_len:
        return text
    if max_len <= 3:
        return text[:max_len]
    return text[: max_len - 3] + "..."


class ExtendableFormatter(argparse.RawTextHelpFormatter):
    """Help formatter that prints, after a parser's own usage and help, what
    other option sets contributed.

    The class-level lists ``usages`` and ``helps`` (one pair per process,
    shared by every parser using this formatter) are appended to by the
    owners of those option sets.  ``usages`` items are written right after
    the usage line, one after the other; ``helps`` items (whole help texts)
    follow the parser's own help, separated by blank lines.  Line breaks in
    descriptions and option help texts are kept.
    """

    usages = []
    helps = []

    def __init__(self, *args, **kwargs):
        argparse.RawTextHelpFormatter.__init__(self, *args, **kwargs)
        self._full_help = False

    def add_usage(self, usage, actions, groups, prefix=None):
        if usage is argparse.SUPPRESS:
            return

        def format_usage_with_contributions():
            text = self._format_usage(usage, actions, groups, prefix).rstrip("\n")
            text += "".join(type(self).usages).rstrip()
            return text + "\n\n"

        self._add_item(format_usage_with_contributions, [])

    def add_text(self, text):
        # format_usage() never adds text at the top level; format_help() does
        if self._current_section is self._root_section:
            self._full_help = True
        argparse.RawTextHelpFormatter.add_text(self, text)

    def format_help(self):
        text = argparse.RawTextHelpFormatter.format_help(self)
        contributed = [item.strip("\n") for item in type(self).helps if item and item.strip()]
        if self._full_help and contributed:
            text = text.rstrip("\n") + "\n\n" + "\n\n".join(contributed) + "\n"
        return text
