"""Stand-in for the framework's general utilities: the clock, the run-time
environment record and dotted-path lookups in nested mappings."""

import datetime
import os
import platform
import socket
import sys
from collections.abc import Mapping

from vantu.datastructures import AttrDict

__all__ = ["get_time", "get_login_name", "get_runtime_env", "chainget"]


def get_time(fmt=None):
    """Current local time: a ``datetime`` (which formats itself with
    ``strftime``), or its text in ``fmt`` when a strftime format is given."""
    now = datetime.datetime.now()
    if fmt is None:
        return now
    return now.strftime(fmt)


def get_login_name():
    """The invoking user's login name: the first non-empty one of LOGNAME,
    USER, LNAME and USERNAME, else the process user in the password database,
    else (a user id without an entry there) that user id as text; the
    tool's own rule (``vantu.tidyrig._core.login_name``)."""
    from vantu.tidyrig._core import login_name

    return login_name()


def get_runtime_env():
    """Facts about the environment the process runs in.

    The result is an ``AttrDict`` with ``user`` (login name), ``host``
    (``name``, ``fqdn``), ``python`` (``version``, ``executable``,
    ``prefix``), ``platform`` (one text), ``cwd`` ("unknown" when the
    working directory has been removed), ``pid`` and ``argv``.
    """
    hostname = socket.gethostname()
    return AttrDict(
        user=get_login_name(),
        host=AttrDict(name=hostname, fqdn=socket.getfqdn(hostname)),
        python=AttrDict(
            version=platform.python_version(),
            executable=sys.executable,
            prefix=sys.prefix,
        ),
        platform=platform.platform(),
        cwd=_working_directory(),
        pid=os.getpid(),
        argv=list(sys.argv),
    )


def _working_directory():
    try:
        return os.getcwd()
    except FileNotFoundError:
        return "unknown"


def _step(value, key, path):
    # Plain dicts (what loaded YAML gives) first: the abstract Mapping check
    # is far slower than the lookup itself.
    if type(value) is dict and key in value:
        return value[key]
    if isinstance(value, Mapping):
        if key in value:
            return value[key]
        # YAML turns keys such as 1 or 1.5 into numbers; a dotted path only
        # carries text, so look for the number too.
        for converted in _numeric_forms(key):
            if converted in value:
                return value[converted]
        raise KeyError("%r (path %r)" % (key, path))
    if isinstance(value, (list, tuple)) and key.lstrip("-").isdigit():
        try:
            return value[int(key)]
        except IndexError:
            raise KeyError("%r (path %r)" % (key, path)) from None
    return value[key]


def _numeric_forms(key):
    forms = []
    for convert in (int, float):
        try:
            forms.append(convert(key))
        except ValueError:
            pass
    return forms


def chainget(mapping, dotted_path):
    """Return the value at ``dotted_path`` ("a.b.c", or a sequence of keys) in
    nested mappings.

    Raises ``KeyError`` when a key along the path is absent (for lists, when
    an index is out of range); stepping into a value that cannot be indexed
    raises that value's own error (usually ``TypeError``).
    """
    if isinstance(dotted_path, str):
        keys = dotted_path.split(".")
    else:
        keys = [str(key) for key in dotted_path]
    value = mapping
    for key in keys:
        value = _step(value, key, dotted_path)
    return value
