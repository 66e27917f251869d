"""Stand-in for the framework's ``tidyrig`` utilities module: option
parsing over the shared argument vector, device-group and image-set parsing,
logical-to-actual device names in cleaner definitions, and the process-wide
orchestrator registry."""

import argparse
import json
import logging
import sys
from collections.abc import Mapping, MutableSequence

__tidyrig_infra__ = True

__all__ = [
    "ArgsParseError",
    "ArgvQuotingParser",
    "parse_cli_args",
    "unrecognised_cli_args",
    "warn_unrecognised_cli_args",
    "warn_deferred_unrecognised_cli_args",
    "recognise_cli_args",
    "get_image_sets",
    "validate_clean_devices",
    "update_cleandefs_with_actual_device_names",
    "device_names_as_text",
    "DeviceNameNotQuoted",
    "bringup_globals",
    "tear_down_all_topologies",
    "help_suppress_tidyrig",
    "IMAGE_SET_KINDS",
]

logger = logging.getLogger(__name__)

#: process-wide state of bring-up; "bringup_instances" is the orchestrator
#: registry: every orchestrator of the process appends itself to it
bringup_globals = {"bringup_instances": []}


# --------------------------------------------------------------------------
# Option parsing
# --------------------------------------------------------------------------


class ArgsParseError(Exception):
    """A command line that an ``ArgvQuotingParser`` rejected; the text is the
    parser's message."""


class ArgvQuotingParser(argparse.ArgumentParser):
    """Option parser for the process argument vector that every option set of
    a run reads.

    - ``error()`` raises ``ArgsParseError`` instead of printing the usage and
      ending the process (help options still print and end the process).
    - Option names are never abbreviated: only whole option strings (or
      "option=value") match.  Python's argparse would otherwise take a prefix
      such as "-result_postback_tok" for "-result_postback_token" even with
      ``allow_abbrev`` false, and a prefix of a token option would then slip
      past the masking of the command-line record.

    argparse offers no public way to refuse a prefix: this overrides
    its private ``_get_option_tuples`` (tests/test_python_private_members.py
    fails, naming it, should a Python release stop asking it).
    """

    def __init__(self, *args, **kwargs):
        kwargs["allow_abbrev"] = False
        argparse.ArgumentParser.__init__(self, *args, **kwargs)

    def _get_option_tuples(self, option_string):
        # keep only a one-letter option with its value attached ("-xVALUE");
        # drop every prefix match
        short_form = option_string[:2]
        return [
            found for found in argparse.ArgumentParser._get_option_tuples(self, option_string) if found[1] == short_form
        ]

    def error(self, message):
        raise ArgsParseError(message)


def parse_cli_args(parser):
    """Parse the process arguments (``sys.argv[1:]``, left unchanged) with
    ``parser`` and return a dictionary from option destination to value.

    Arguments the parser does not define are passed over; options whose value
    is none (absent options without a default, among others) are left out,
    while a default that is not none is delivered.  A help option on the
    command line prints the parser's help and ends the process (status 0); a
    rejected command line raises ``ArgsParseError``.

    The arguments this parser passed over are noted, by their position: what
    no parser of the process takes is named by
    ``warn_unrecognised_cli_args``.
    """
    argv = list(sys.argv[1:])
    namespace, unknown = parser.parse_known_args(argv)
    _note_passed_over(argv, _positions_of(argv, unknown))
    # the unknown arguments leave no other trace: they may hold the values of
    # token options that this parser does not know
    return {key: value for key, value in vars(namespace).items() if value is not None}


# What the option sets of this process have passed over, for the one warning
# of a run: the argument vector they read and the positions in it (from 1)
# that none of them took; `deferred`, the logger of the warning once it is
# left to the worker server process, which is forked later and inherits all
# of it.
_passed_over = {"argv": None, "positions": None, "deferred": None, "shown": None}

#: a word that no parser knows and the run driver reads itself (debug mode)
_READ_WHOLE = ("-pdb",)


def _positions_of(argv, unknown):
    """The positions (from 1) in ``argv`` of the words a parser passed over,
    which argparse gives in command-line order: each at the first place after
    the one before it that holds it, so that the same text as a known
    option's value before a typo is not taken for the typo's.  A text that
    argparse cut from a word (from 3.13 on, "-vZ", with -v a flag it knows,
    leaves "-Z") stands for that word, which the user wrote."""
    positions = set()
    start = 0
    for word in unknown:
        place = _find(argv, start, lambda given: given == word)
        if place is None:
            place = _find(argv, start, lambda given: _cut_from(given, word))
        if place is not None:
            positions.add(place + 1)
            start = place + 1
    return positions


def _find(argv, start, matches):
    return next((place for place in range(start, len(argv)) if matches(argv[place])), None)


def _cut_from(given, word):
    """Whether argparse may have cut ``word`` from ``given``: one-letter
    options bundled behind one dash, the known ones taken off its front."""
    return (
        len(word) > 1
        and word.startswith("-")
        and given.startswith("-")
        and not given.startswith("--")
        and len(given) > len(word)
        and given.endswith(word[1:])
    )


def _note_passed_over(argv, positions):
    if _passed_over["argv"] != argv:
        # another command line: another run
        _passed_over.update(argv=argv, positions=positions)
    else:
        _passed_over["positions"] &= positions


def unrecognised_cli_args(shown=None):
    """The arguments (after the command) that every option set parsed in this
    process through ``parse_cli_args`` passed over, in command-line order,
    but for a whole "-pdb"; empty before any parse.  ``shown``: the
    arguments as they may be shown (as many, secret values masked), whose
    words at those places are given instead."""
    argv, positions = _passed_over["argv"], _passed_over["positions"]
    if not positions or argv != sys.argv[1:]:
        return []
    words = argv if shown is None else shown
    return [words[position - 1] for position in sorted(positions) if argv[position - 1] not in _READ_WHOLE]


def warn_unrecognised_cli_args(log=None, defer=False, shown=None):
    """The one warning of a run that names the arguments no option set of the
    run recognised: they are passed through, and a typo in an option name
    would otherwise go unnoticed.  ``log`` is the logger that writes it (by
    default this module's); ``shown``, the arguments as the warning may show
    them (see ``unrecognised_cli_args``): the value of a typo of a token
    option is a token.

    Logged at once, unless ``defer`` is true: the worker server process, whose
    orchestrator parses the same command line with option sets of its own,
    logs it instead through ``warn_deferred_unrecognised_cli_args`` (it is
    forked after this call).  Once logged, the notes are cleared: a later
    call logs nothing.
    """
    if defer:
        _passed_over.update(deferred=log or logger, shown=shown)
        return
    words = unrecognised_cli_args(shown)
    _passed_over.update(argv=None, positions=None, deferred=None, shown=None)
    if words:
        (log or logger).warning("Options not recognised, passed through: %s", " ".join(words))


def warn_deferred_unrecognised_cli_args():
    """In the worker server process, once its orchestrator (and the
    plug-in's own parser) has parsed: the warning the main process left to
    it, if it left one, on the logger it named."""
    if _passed_over["deferred"] is not None:
        warn_unrecognised_cli_args(_passed_over["deferred"], shown=_passed_over["shown"])


class _Unchecked(object):
    """An argument group whose options take their values unchecked: no
    conversion (``type``), no ``choices``."""

    def __init__(self, group):
        self._group = group

    def add_argument(self, *args, **kwargs):
        return self._group.add_argument(*args, **_unchecked(kwargs))

    def __getattr__(self, name):
        return getattr(self._group, name)


def _unchecked(settings):
    return {key: value for key, value in settings.items() if key not in ("type", "choices")}


class _RecognisingParser(ArgvQuotingParser):
    """A parser that tells which words an option set takes, whatever their
    values: its options (in its groups too) take them unchecked."""

    def add_argument(self, *args, **kwargs):
        return ArgvQuotingParser.add_argument(self, *args, **_unchecked(kwargs))

    def add_argument_group(self, *args, **kwargs):
        return _Unchecked(ArgvQuotingParser.add_argument_group(self, *args, **kwargs))

    def add_mutually_exclusive_group(self, *args, **kwargs):
        return _Unchecked(ArgvQuotingParser.add_mutually_exclusive_group(self, *args, **kwargs))


def recognise_cli_args(populate):
    """Counts the words of the argument vector that the option set
    ``populate`` makes (it fills a parser given to it) takes as recognised,
    for ``warn_unrecognised_cli_args``, without parsing for the set: its
    values are neither converted nor checked, nothing is returned, and a
    command line the set refuses counts none of its words."""
    parser = _RecognisingParser(add_help=False)
    populate(parser)
    try:
        parse_cli_args(parser)
    except ArgsParseError:
        pass


def help_suppress_tidyrig(text):
    """The help value for an orchestrator option that the tool's own help
    shows: ``text``, or ``argparse.SUPPRESS`` (option hidden) when the
    process was started as a "bringup" command (its first argument ends in
    "bringup"), which offers such options under its own names."""
    program = sys.argv[0] if sys.argv else ""
    if program.endswith("bringup"):
        return argparse.SUPPRESS
    return text


# --------------------------------------------------------------------------
# Image sets
# --------------------------------------------------------------------------

#: kinds of image sets, from the most general to the most specific; a more
#: specific kind wins for a device (see the clean-file loader)
IMAGE_SET_KINDS = ("os", "platform", "group", "device")

_IMAGE_OPTIONS = (
    ("device", "device_image"),
    ("os", "os_image"),
    ("group", "group_image"),
    ("platform", "platform_image"),
)


def _image_list(value, where):
    if isinstance(value, str):
        return [value]
    if isinstance(value, (list, tuple)) and all(isinstance(item, str) for item in value):
        return list(value)
    raise ValueError("%s: images must be a text or a list of texts, not %r" % (where, value))


def get_image_sets(local_cliargs):
    """Image sets from the parsed options, or none when no image option was
    given.

    The result maps each kind of ``IMAGE_SET_KINDS`` that was given to a
    dictionary from name (device, OS, group or platform name) to the list of
    image paths.  Sources, in the order applied (later ones replace the
    images of the same kind and name):

    - ``image_set``: JSON texts, each a mapping of kind to {name: image or
      list of images} (the words of one option occurrence are joined with a
      blank before they are decoded);
    - ``device_image``, ``os_image``, ``group_image``, ``platform_image``:
      "name<separator>image" words (separator ``clean_separator``, ":" by
      default; the text is split at the first separator, so image paths may
      hold it), images of one name collected in command-line order.

    Raises ``ValueError`` for malformed values.
    """
    separator = local_cliargs.get("clean_separator") or ":"
    sets = {}

    for occurrence in local_cliargs.get("image_set") or []:
        words = [occurrence] if isinstance(occurrence, str) else list(occurrence)
        text = " ".join(words)
        try:
            decoded = json.loads(text)
        except ValueError as error:
            raise ValueError("image set %r is not valid JSON: %s" % (text, error)) from None
        if not isinstance(decoded, dict):
            raise ValueError("image set %r must be a JSON object" % text)
        for kind, entries in decoded.items():
            if kind not in IMAGE_SET_KINDS:
                raise ValueError(
                    "image set %r: unknown kind %r (expected one of %s)" % (text, kind, ", ".join(IMAGE_SET_KINDS))
                )
            if not isinstance(entries, dict):
                raise ValueError("image set %r: %r must map names to images" % (text, kind))
            for name, images in entries.items():
                sets.setdefault(kind, {})[str(name)] = _image_list(images, "image set %r" % text)

    for kind, option in _IMAGE_OPTIONS:
        collected = {}
        for occurrence in local_cliargs.get(option) or []:
            words = [occurrence] if isinstance(occurrence, str) else list(occurrence)
            for word in words:
                name, found, image = word.partition(separator)
                if not found or not name or not image:
                    raise ValueError("%s value %r is not of the form name%simage" % (option, word, separator))
                collected.setdefault(name, []).append(image)
        if collected:
            sets.setdefault(kind, {}).update(collected)

    return sets or None


# --------------------------------------------------------------------------
# Devices to clean
# --------------------------------------------------------------------------

_QUOTES = "'\""
_SEPARATORS = "[],"


def _tokenize_devices(text):
    """Tokens of a device-group text: "[", "]", "," and names (bare words or
    quoted texts).  Two names must be separated by a blank or a comma."""
    tokens = []
    position = 0
    previous_was_name = False
    length = len(text)
    while position < length:
        char = text[position]
        if char.isspace():
            position += 1
            previous_was_name = False
            continue
        if char in _SEPARATORS:
            tokens.append(char)
            position += 1
            previous_was_name = False
            continue
        if previous_was_name:
            raise ValueError("device names must be separated by a blank or a comma near %r" % text[position:])
        if char in _QUOTES:
            end = text.find(char, position + 1)
            if end < 0:
                raise ValueError("unterminated quote in device list %r" % text)
            name = text[position + 1 : end]
            position = end + 1
            if not name:
                raise ValueError("empty device name in device list %r" % text)
        else:
            end = position
            while end < length and not text[end].isspace() and text[end] not in _SEPARATORS + _QUOTES:
                end += 1
            name = text[position:end]
            position = end
        tokens.append(("name", name))
        previous_was_name = True
    return tokens


def _parse_device_text(text):
    """Parse a device-group text into a nested list of names (at most two
    list levels) or a flat list of names when it holds no brackets."""
    tokens = _tokenize_devices(text)
    if not tokens:
        return []
    if tokens[0] != "[":
        names = []
        for token in tokens:
            if token == ",":
                continue
            if not isinstance(token, tuple):
                raise ValueError("unexpected %r in device list %r" % (token, text))
            names.append(token[1])
        return names

    position = 0

    def parse_list(depth):
        nonlocal position
        if depth > 2:
            raise ValueError("device groups nest at most two levels deep in %r" % text)
        position += 1  # the opening bracket
        items = []
        expect_item = True
        while True:
            if position >= len(tokens):
                raise ValueError("missing ']' in device list %r" % text)
            token = tokens[position]
            if token == "]":
                position += 1
                return items
            if token == ",":
                if expect_item:
                    raise ValueError("misplaced ',' in device list %r" % text)
                position += 1
                expect_item = True
                continue
            if token == "[":
                items.append(parse_list(depth + 1))
            else:
                items.append(token[1])
                position += 1
            expect_item = False

    result = parse_list(1)
    if position != len(tokens):
        raise ValueError("unexpected text after the device list in %r" % text)
    return result


def _groups_from_items(items, original):
    """Turn a list of names and lists of names into device groups: a list of
    names alone is one group; in a list that holds lists, each list is a
    group and each lone name a group of its own."""

    def name_of(item):
        if isinstance(item, bool) or item is None or isinstance(item, (dict, list, tuple, set)):
            raise ValueError("invalid device name %r in %r" % (item, original))
        if isinstance(item, (str, int, float)):
            return str(item)
        raise ValueError("invalid device name %r in %r" % (item, original))

    if not any(isinstance(item, (list, tuple)) for item in items):
        return [[name_of(item) for item in items]] if items else []
    groups = []
    for item in items:
        if isinstance(item, (list, tuple)):
            groups.append([name_of(name) for name in item])
        else:
            groups.append([name_of(item)])
    return groups


def validate_clean_devices(value):
    """Device groups from a device list: a list of lists of device names,
    cleaned one group after the other (the devices of a group together), or
    none when ``value`` is none.

    ``value`` may be a list (or tuple) of names and lists of names, or a
    text: "dev1 dev2" or "dev1, dev2" (one group), "[dev1, dev2]" (one
    group), "[[dev1, dev2], dev3]" (two groups: dev1 and dev2, then dev3).
    Names in a text may be quoted ('dev1' or "dev1"), so the text form of a
    list reads back as that list.  The text is parsed, never evaluated.
    An empty list or text gives an empty list.  Raises ``ValueError`` for a
    malformed text or an invalid name.
    """
    if value is None:
        return None
    if isinstance(value, str):
        items = _parse_device_text(value)
    elif isinstance(value, (list, tuple)):
        items = list(value)
    else:
        raise ValueError("devices to clean must be a list or a text, not %r" % (value,))
    groups = _groups_from_items(items, value)
    logger.debug("Devices to clean: %s", groups)
    return groups


# --------------------------------------------------------------------------
# Cleaner definitions and testbed names
# --------------------------------------------------------------------------


def _device_alias(device):
    if isinstance(device, Mapping):
        return device.get("alias")
    return getattr(device, "alias", None)


def update_cleandefs_with_actual_device_names(testbed, *cleandefs):
    """Replace, in place, logical device names in the ``devices`` list of each
    cleaner definition by actual device names.

    A name that is a device of ``testbed`` stays; otherwise it is replaced by
    the first testbed device (in testbed order) whose ``alias`` is that name;
    a name that matches nothing stays as it is.  Definitions that are not
    mappings, or have no ``devices`` list, are left alone.
    """
    devices = getattr(testbed, "devices", None) or {}
    by_alias = {}
    for actual_name, device in devices.items():
        alias = _device_alias(device)
        if alias is not None:
            by_alias.setdefault(str(alias), actual_name)
    for cleandef in cleandefs:
        if not isinstance(cleandef, Mapping):
            continue
        names = cleandef.get("devices")
        if not isinstance(names, MutableSequence):
            continue
        for position, name in enumerate(names):
            if name in devices:
                continue
            actual_name = by_alias.get(str(name))
            if actual_name is not None:
                logger.debug("Cleaner device %s is the actual device %s", name, actual_name)
                names[position] = actual_name


class DeviceNameNotQuoted(ValueError):
    """A device name that YAML read as something other than text or a whole
    number: the name as written cannot be known."""

    def __tidyrig_one_line__(self):
        """The line the run's failure report shows for this error: its text."""
        return str(self)


def _name_as_text(name, where):
    """A device name as text: a whole number (`1001:` unquoted) is the same
    name as its digits; any other value that is not text cannot be read back
    as written."""
    if isinstance(name, str):
        return name
    if isinstance(name, int) and not isinstance(name, bool):
        return str(name)
    raise DeviceNameNotQuoted(
        "Device names must be quoted: %r in %s is read as %s, not as text" % (name, where, type(name).__name__)
    )


def _keys_as_text(mapping, where):
    """The pairs of ``mapping`` with its keys as device names (see
    ``_name_as_text``), in order; a name given twice (`1001` and `"1001"`)
    cannot be one device's."""
    pairs = {}
    for name, value in mapping.items():
        text = _name_as_text(name, where)
        if text in pairs:
            raise DeviceNameNotQuoted("Device names must be quoted: %s is named twice in %s" % (text, where))
        pairs[text] = value
    return pairs


def device_names_as_text(testbed, cleaninfo):
    """Makes, in place, every device name of the loaded testbed and clean
    configuration text: YAML reads `1001:` unquoted as a number, which is
    the name "1001" wherever it is written (the testbed's devices and their
    names, the clean file's devices and each cleaner's device list). Raises
    ``DeviceNameNotQuoted`` for a name that cannot be so read."""
    devices = getattr(testbed, "devices", None)
    if isinstance(devices, dict) and not all(isinstance(name, str) for name in devices):
        renamed = _keys_as_text(devices, "the testbed's devices")
        for name, device in zip(devices, renamed.values()):
            if getattr(device, "name", None) == name and not isinstance(name, str):
                device.name = str(name)
        devices.clear()
        devices.update(renamed)
    if not isinstance(cleaninfo, dict):
        return
    settings = cleaninfo.get("devices")
    if isinstance(settings, dict) and not all(isinstance(name, str) for name in settings):
        renamed = _keys_as_text(settings, "the clean file's devices")
        settings.clear()
        settings.update(renamed)
    cleaners = cleaninfo.get("cleaners")
    for cleaner, definition in cleaners.items() if isinstance(cleaners, dict) else ():
        names = definition.get("devices") if isinstance(definition, dict) else None
        if isinstance(names, list):
            names[:] = [_name_as_text(name, "the devices of cleaner %s" % cleaner) for name in names]


# --------------------------------------------------------------------------
# Orchestrator registry
# --------------------------------------------------------------------------


def tear_down_all_topologies():
    """Tear down every topology launched in this process: call
    ``tear_down_topology()`` on each registered orchestrator that is true and
    not already shutting down.  An orchestrator whose construction failed
    half-way (it has no ``shutting_down`` yet) counts as not shutting down;
    its teardown skips what it lacks.  An error of one teardown is logged and
    the next orchestrator is handled.
    """
    for orchestrator in list(bringup_globals["bringup_instances"]):
        try:
            if not orchestrator:
                continue
            if getattr(orchestrator, "shutting_down", False):
                continue
            logger.info("Tearing down topology of %r ...", orchestrator)
            orchestrator.tear_down_topology()
        except Exception:
            logger.exception("Tearing down the topology of %r failed.", orchestrator)
