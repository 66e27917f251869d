"""Stand-in for the framework's settings: site values such as the mail
domain, the SMTP server and the clean engine's limits.

A setting ``name`` is read, in this order, from the environment variable
``VANTU_<NAME>`` (upper case), from the settings file, then the default
given by the caller.  An empty environment variable counts as unset (the
file, then the default, decide); an empty value in the file (``name:`` or
``name: ""``) gives the default.  For a known setting, blanks around a
text value are dropped, so blanks alone count as empty.  The settings file
is the YAML mapping named by ``VANTU_SETTINGS_FILE``, else
``~/.vantu/settings.yaml`` when it exists; it is read again on every call,
so a changed file is seen at once.

Each setting of ``KNOWN`` is checked when it is read, and comes back as
the value it stands for (a number of seconds, a port number, ...): a value
out of its range, or a settings file that is missing, unreadable, no
regular file (``/dev/null`` reads as empty), not YAML, nested too deep or
not a mapping, raises ``SettingError``, whose text is one line naming
the setting (or the file), the value and what it must be.
``check_settings()`` reads every known setting, so that a run finds a bad
one before it starts any work, and names in a warning each key of the
settings file that is no setting (a misspelt one would go unread, unseen),
with the setting meant when one is close.
"""

import ast
import difflib
import io
import logging
import math
import os
import re
import stat
from urllib.parse import urlsplit

import yaml

from vantu.utils.yaml import safe_load

__all__ = [
    "get_setting",
    "settings_file",
    "check_settings",
    "unfit_file_kind",
    "input_file_problem",
    "SettingError",
    "KNOWN",
]

logger = logging.getLogger(__name__)

DEFAULT_SETTINGS_FILE = os.path.join("~", ".vantu", "settings.yaml")
SETTINGS_FILE_VARIABLE = "VANTU_SETTINGS_FILE"


class SettingError(ValueError):
    """A setting, or the settings file, holds what the package cannot use."""

    def __tidyrig_one_line__(self):
        """The line a run's failure report shows for this error: its text,
        which names the setting, the value and the rule."""
        return str(self)


#: numbers as text: decimal digits (no other kind of digit), no sign and
#: no "_" between digits; a number of seconds may have a decimal point and
#: an exponent ("1.5", "1e7")
_WHOLE_NUMBER_TEXT = re.compile(r"[0-9]+")
_DECIMAL_NUMBER_TEXT = re.compile(r"(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][-+]?[0-9]+)?")


def _seconds(value):
    if isinstance(value, bool) or not isinstance(value, (str, int, float)):
        raise ValueError(value)
    if isinstance(value, str) and not _DECIMAL_NUMBER_TEXT.fullmatch(value):
        raise ValueError(value)
    number = float(value)
    if not math.isfinite(number) or number <= 0:
        raise ValueError(value)
    return number


def _whole_number(low, high=None):
    def convert(value):
        if isinstance(value, str):
            if not _WHOLE_NUMBER_TEXT.fullmatch(value):
                raise ValueError(value)
            number = int(value, 10)
        elif isinstance(value, int) and not isinstance(value, bool):
            number = value
        else:
            raise ValueError(value)
        if number < low or (high is not None and number > high):
            raise ValueError(value)
        return number

    return convert


def _text(pattern):
    def convert(value):
        if not isinstance(value, str) or not re.fullmatch(pattern, value):
            raise ValueError(value)
        return value

    return convert


def _service_url(value):
    if not isinstance(value, str) or re.search(r"\s", value):
        raise ValueError(value)
    parts = urlsplit(value)
    parts.port  # a port that is not a number raises ValueError here
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise ValueError(value)
    return value


#: each known setting: how its value is checked and converted, and what
#: it must be
KNOWN = {
    "clean_timeout_sec": (_seconds, "a number of seconds above 0"),
    "clean_max_parallel": (_whole_number(1), "a whole number, 1 or more"),
    "smtp_host": (_text(r"[A-Za-z0-9._:-]+"), "a host name or IP address"),
    "smtp_port": (_whole_number(1, 65535), "a whole number from 1 to 65535"),
    "mail_domain": (_text(r"[A-Za-z0-9.-]+"), "a domain name (letters, digits, dots and hyphens)"),
    "log_archive_url": (_service_url, "an http:// or https:// address with a host"),
}


#: a relative settings file as the run found it: (the variable's value, its
#: absolute path); code of the run may change directory later
_fixed_file = None


def _fix_settings_file():
    global _fixed_file
    path = os.environ.get(SETTINGS_FILE_VARIABLE)
    if not path or os.path.isabs(path):
        _fixed_file = None
        return
    try:
        _fixed_file = (path, os.path.abspath(path))
    except FileNotFoundError:
        # the folder the run started in was removed
        raise SettingError(
            "%s is relative, and the folder the run started in no longer exists" % _named_file(path)
        ) from None


def settings_file():
    """Path of the settings file in use, or none when there is none."""
    path = os.environ.get(SETTINGS_FILE_VARIABLE)
    if path:
        return path
    path = os.path.expanduser(DEFAULT_SETTINGS_FILE)
    return path if os.path.isfile(path) else None


#: a value of the file's text that a YAML problem quotes, as Python's repr
#: writes it
_QUOTED = re.compile(r"'(?:[^'\\]|\\.)*'" "|" r'"(?:[^"\\]|\\.)*"')
#: what a token's kind is called in a YAML problem ("<stream end>")
_TOKEN_KIND = re.compile(r"<[a-z ]+>")


def _quoted_part(match):
    """A quoted value of a YAML problem as one line may show it: one
    character or a token's kind as given; a longer value (an alias, an
    anchor or a tag: a password left unquoted reads as one) left out."""
    try:
        value = ast.literal_eval(match.group())
    except (ValueError, SyntaxError):
        value = None
    if isinstance(value, str) and (len(value) <= 1 or _TOKEN_KIND.fullmatch(value)):
        return match.group()
    return ""


def _yaml_problem(error):
    """The problem of a YAML error, with its line and column when it has
    them; never the text of the line, nor a longer value the text holds,
    which may be a secret."""
    if isinstance(error, yaml.MarkedYAMLError):
        problem = error.problem or error.context or type(error).__name__
        mark = error.problem_mark if error.problem else error.context_mark
    else:
        problem, mark = " ".join(str(error).split()), None
    problem = _QUOTED.sub(_quoted_part, problem).replace("  ", " ").strip()
    if mark is not None:
        return "%s (line %d, column %d)" % (problem, mark.line + 1, mark.column + 1)
    return problem


def read_yaml_file(path):
    """The document of the YAML file ``path``, read as UTF-8 text (a UTF-8
    byte-order mark is allowed); its errors are those ``yaml_file_problem``
    names."""
    with io.open(path, "rb") as stream:
        return safe_load(stream.read().decode("utf-8"))


def yaml_file_problem(error):
    """The words one line gives for ``error`` of ``read_yaml_file``, as the
    settings, testbed and clean files are told (the file, then these): the
    offending byte of a text that is not UTF-8, the problem of one that is
    not YAML, with line and column but never the text; none for an error of
    another kind."""
    if isinstance(error, UnicodeDecodeError):
        return "not UTF-8 text (byte 0x%02x at offset %d)" % (error.object[error.start], error.start)
    if isinstance(error, (yaml.YAMLError, ValueError)):
        return "not valid YAML: %s" % _yaml_problem(error)
    if isinstance(error, RecursionError):
        return "nested too deep to be read"
    return None


def input_file_problem(path):
    """``yaml_file_problem`` of reading the file ``path``; none when it reads,
    or when it cannot be opened (the caller's own error tells that). The
    tool asks it for an input file its loader failed on."""
    try:
        read_yaml_file(path)
    except OSError:
        return None
    except Exception as error:
        return yaml_file_problem(error)
    return None


#: what a path that is no regular file names, by the kind of its target
_FILE_KINDS = (
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISFIFO, "a named pipe"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)


def unfit_file_kind(path):
    """What the file ``path`` names (links followed) is when it is neither a
    regular file nor the null device (which reads as an empty file): "a
    directory", "a named pipe", "a character device", "a block device", "a
    socket" or "a special file"; none otherwise. A named pipe would hold a
    read forever and a device such as /dev/zero never ends. The error of
    looking at the file (``OSError``) goes on. The settings file and the
    tool's input files are read only when this gives none."""
    mode = os.stat(path)
    if stat.S_ISREG(mode.st_mode):
        return None
    if stat.S_ISCHR(mode.st_mode) and mode.st_rdev == os.stat(os.devnull).st_rdev:
        return None
    for test, kind in _FILE_KINDS:
        if test(mode.st_mode):
            return kind
    return "a special file"


#: settings data nested deeper is refused: no setting comes near it, and
#: a message showing such a value would pass the recursion limit (some
#: YAML parsers build it without recursing)
MAX_NESTING = 100


def _nested_too_deep(content):
    """Whether ``content`` nests mappings and lists deeper than
    ``MAX_NESTING``; walked without recursion, a value met again only when
    met deeper (so a cycle counts as too deep)."""
    deepest = {}
    pending = [(content, 1)]
    while pending:
        value, depth = pending.pop()
        if not isinstance(value, (dict, list, tuple)):
            continue
        if depth > MAX_NESTING:
            return True
        if deepest.get(id(value), 0) >= depth:
            continue
        deepest[id(value)] = depth
        if isinstance(value, dict):
            for key, item in value.items():
                pending += [(key, depth + 1), (item, depth + 1)]
        else:
            pending.extend((item, depth + 1) for item in value)
    return False


def _named_file(path):
    """How messages name the settings file: its path, and the variable that
    chose it."""
    named = " (%s)" % SETTINGS_FILE_VARIABLE if os.environ.get(SETTINGS_FILE_VARIABLE) else ""
    return "Settings file %r%s" % (path, named)


def _refuse_another_accounts(path):
    """As root, the settings file read by default (no variable names it) is
    refused when another account owns it or a folder above it, or may write
    to it: with HOME in a shared folder, that account's settings would
    decide where root uploads the run's archive. A file the user names is
    read as named."""
    if os.environ.get(SETTINGS_FILE_VARIABLE) or os.geteuid() != 0:
        return
    # imported when used: the tool's package imports this module
    from vantu.tidyrig._core import foreign_path

    why = foreign_path(os.path.abspath(path))
    if why:
        raise SettingError(
            "%s refused: %s; a run as root reads another account's settings only when %s names them"
            % (_named_file(path), why, SETTINGS_FILE_VARIABLE)
        )


def _file_settings():
    """(path, mapping) of the settings file; no path and an empty mapping
    when there is none."""
    path = settings_file()
    if not path:
        return None, {}
    # read where the run found it; named as given
    where = _fixed_file[1] if _fixed_file is not None and _fixed_file[0] == path else path
    _refuse_another_accounts(path)
    problem = None
    try:
        kind = unfit_file_kind(where)
        # a directory keeps the text its open gives
        if kind in (None, "a directory"):
            content = read_yaml_file(where)
        else:
            problem = "cannot be read: it is %s, not a regular file" % kind
    except FileNotFoundError:
        problem = "no such file"
    except OSError as error:
        problem = "cannot be read: %s" % (error.strerror or error)
    except (yaml.YAMLError, ValueError, RecursionError) as error:
        problem = yaml_file_problem(error)
    if problem is None and content is not None and not isinstance(content, dict):
        problem = "must hold a mapping of setting names to values, not %s" % type(content).__name__
    if problem is None and _nested_too_deep(content):
        problem = "nested too deep to be read"
    if problem is not None:
        raise SettingError("%s: %s" % (_named_file(path), problem))
    return path, content or {}


def _unset(name, value):
    """Whether ``value`` leaves setting ``name`` unset: none or empty; for a
    known setting, also blanks alone."""
    if value is None or value == "":
        return True
    return name in KNOWN and isinstance(value, str) and not value.strip()


def get_setting(name, default=None):
    """The value of setting ``name``, else ``default``; a known setting is
    checked and converted (see ``KNOWN``), blanks around a text value
    dropped first; others are given as the environment (text) or the
    settings file holds them."""
    variable = "VANTU_" + name.upper()
    value = os.environ.get(variable)
    if not _unset(name, value):
        source = "environment variable " + variable
    else:
        path, content = _file_settings()
        value = content.get(name)
        source = "settings file %r" % path
    if _unset(name, value):
        return default
    if name not in KNOWN:
        return value
    convert, rule = KNOWN[name]
    try:
        return convert(value.strip() if isinstance(value, str) else value)
    except (TypeError, ValueError, OverflowError):
        raise SettingError("Setting %s is %r (%s): it must be %s" % (name, value, source, rule)) from None


def _warn_unknown_keys(path, content):
    for key in content:
        text = str(key)
        if text in KNOWN:
            continue
        meant = difflib.get_close_matches(text.lower(), KNOWN, n=1)
        hint = "; did you mean %s?" % meant[0] if meant else ""
        logger.warning("%s: %s is no setting the tool reads%s", _named_file(path), text, hint)


def check_settings():
    """Reads the settings file and every known setting; raises
    ``SettingError`` for the first that cannot be used. Each key of the
    file that is no setting is named in a warning. A relative settings file
    counts from the working directory of now, for every later read."""
    _fix_settings_file()
    path, content = _file_settings()
    _warn_unknown_keys(path, content)
    for name in KNOWN:
        get_setting(name)
