"""Stand-in for the framework's debug plug-in: writes the sections of an
environment record ("env.txt") into an open text file."""

import logging
import os
import sys

import vantu
from vantu.tidyrig._core import holds_private_key, looks_secret

__all__ = [
    "check_vantu_version",
    "write_runtime_values",
    "write_env_variables",
    "write_pip_pkgs",
    "write_tcl_pkgs",
]

logger = logging.getLogger(__name__)

#: what stands for the value of a variable whose name looks secret (by the
#: package's one rule for secret names, ``looks_secret``) or that holds a
#: private key (``holds_private_key``)
MASK = "*****"


def _displayable(text):
    """``text`` as UTF-8 can hold it: a byte that is not UTF-8 (an
    environment value or a file name, which Python keeps as a surrogate
    escape) is written as ``\\xNN``, as the run's reports show it."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    return text


def _heading(fh, title):
    fh.write("\n[%s]\n" % title)


def check_vantu_version():
    """Return the framework's version text (logged at debug level)."""
    version = getattr(vantu, "__version__", "unknown")
    logger.debug("vantu version %s", version)
    return version


def _flatten(prefix, value):
    if isinstance(value, dict):
        for key in sorted(value, key=str):
            for item in _flatten("%s.%s" % (prefix, key) if prefix else str(key), value[key]):
                yield item
    else:
        yield prefix, value


def write_runtime_values(fh, runtime_env=None):
    """Write the run-time values (``get_runtime_env()`` when none given)."""
    if runtime_env is None:
        from vantu.utils.utils import get_runtime_env

        runtime_env = get_runtime_env()
    _heading(fh, "Runtime values")
    for key, value in _flatten("", dict(runtime_env)):
        fh.write(_displayable("%s = %s\n" % (key, value)))


def write_env_variables(fh):
    """Write the process environment, masking values of secret-looking names
    and private keys; a byte that is not UTF-8 is written as ``\\xNN``."""
    _heading(fh, "Environment variables")
    for name in sorted(os.environ):
        value = os.environ[name]
        if looks_secret(name) or holds_private_key(value):
            value = MASK
        fh.write(_displayable("%s=%s\n" % (name, value)))


def write_pip_pkgs(fh):
    """Write the installed Python distributions with their versions."""
    _heading(fh, "Python packages")
    try:
        from importlib import metadata
    except ImportError:  # pragma: no cover - older interpreters
        fh.write("(package list not available)\n")
        return
    packages = set()
    for distribution in metadata.distributions():
        name = distribution.metadata["Name"]
        if name:
            packages.add((name.lower(), name, distribution.version))
    for _, name, version in sorted(packages):
        fh.write("%s==%s\n" % (name, version))
    fh.write("python %s\n" % sys.version.split()[0])


def write_tcl_pkgs(fh):
    """Write the Tcl packages known to the interpreter's Tcl, when it has one."""
    _heading(fh, "Tcl packages")
    try:
        import tkinter

        interpreter = tkinter.Tcl()
        names = sorted(interpreter.eval("package names").split())
    except Exception as error:
        fh.write("(Tcl not available: %s)\n" % (error,))
        return
    for name in names:
        fh.write("%s\n" % name)
