"""Stand-in for the framework's markup processor: resolves reference
markups ``%{a.b.c}`` inside the text values of a loaded document."""

import logging
import re
from collections.abc import Mapping, MutableMapping, MutableSequence

from vantu.utils import utils
from vantu.utils.yaml.exceptions import MarkupError

__all__ = ["TestbedMarkupProcessor", "REFERENCE_MARKUP"]

logger = logging.getLogger(__name__)

#: ``%{ path }``: group 1 is the blank space after the opening brace, group 2
#: the dotted path, group 0 the whole markup.
REFERENCE_MARKUP = re.compile(r"%\{(\s*)([^{}\s]+)\s*\}")


class TestbedMarkupProcessor(object):
    """Markup processor for the text values of a document.

    ``document`` is the nested mapping that the base handler resolves paths
    against.  ``process(data, index, locations=None)`` walks ``data``
    (mappings and lists recursively, in place) and, for each text value,
    repeatedly hands the first reference markup to ``p_reference_markup``
    until the value holds no markup, the handler stops making progress, or
    ``max_passes`` rounds were made (then ``MarkupError``: the references go
    round in a circle).

    ``index`` is the key path of ``data`` from the top of the document, a
    list of texts (list positions are written as texts too); ``locations`` is
    handed unchanged to every handler call.

    Subclasses override ``p_reference_markup(match, data, index,
    locations=None)``, which returns the new text (or none for no change).
    """

    __test__ = False

    reference_markup = REFERENCE_MARKUP

    def __init__(self, document=None, max_passes=100):
        self.document = document
        self.max_passes = max_passes

    def match_reference_markup(self, text):
        """The first reference markup in ``text`` (a match object), or none."""
        if not isinstance(text, str):
            return None
        return self.reference_markup.search(text)

    def process(self, data, index=(), locations=None):
        index = [str(item) for item in index]
        if isinstance(data, str):
            return self._process_text(data, index, locations)
        if isinstance(data, MutableMapping):
            for key in list(data):
                data[key] = self.process(data[key], index + [str(key)], locations)
            return data
        if isinstance(data, Mapping):
            return {key: self.process(value, index + [str(key)], locations) for key, value in data.items()}
        if isinstance(data, MutableSequence):
            for position, value in enumerate(data):
                data[position] = self.process(value, index + [str(position)], locations)
            return data
        if isinstance(data, tuple):
            return tuple(self.process(value, index + [str(position)], locations) for position, value in enumerate(data))
        return data

    def _process_text(self, text, index, locations):
        for _ in range(self.max_passes):
            match = self.match_reference_markup(text)
            if not match:
                return text
            new_text = self.p_reference_markup(match=match, data=text, index=index, locations=locations)
            if new_text is None or new_text == text:
                return text
            text = new_text
        raise MarkupError(
            "Markups do not resolve after %d rounds (circular references?):\nIndex: %s\nValue: %s"
            % (self.max_passes, ".".join(index), text)
        )

    def p_reference_markup(self, match, data, index, locations=None):
        """Replace every occurrence of the markup ``match`` in the text
        ``data`` by the text form of the value at its path in ``document``."""
        if not match:
            return None
        path = match.group(2)
        if self.document is None:
            raise MarkupError(
                "No document to resolve markups against:\nIndex: %s\nMarkup: %s" % (".".join(index), match.group(0))
            )
        try:
            value = utils.chainget(self.document, path)
        except (KeyError, TypeError) as error:
            raise MarkupError(
                "Could not resolve markup:\nIndex: %s\nMarkup: %s\n" % (".".join(index), match.group(0))
            ) from error
        logger.debug("Resolved %s at %s", match.group(0), ".".join(index))
        return data.replace(match.group(0), value if isinstance(value, str) else str(value))
