"""Stand-in for the framework's warning switches: route Python warnings
into the log and turn deprecation and run-time warnings on or off for chosen
modules."""

import logging
import warnings

__all__ = [
    "enable_warnings_to_log",
    "disable_warnings_to_log",
    "enable_deprecation_warnings",
    "disable_deprecation_warnings",
    "enable_runtime_warnings",
    "disable_runtime_warnings",
]


def enable_warnings_to_log():
    """Warnings are logged (logger "py.warnings") instead of printed."""
    logging.captureWarnings(True)


def disable_warnings_to_log():
    logging.captureWarnings(False)


def _switch(action, category, module):
    warnings.filterwarnings(action, category=category, module=module)


def enable_deprecation_warnings(module=".*"):
    """Show deprecation warnings raised by modules matching the regular
    expression ``module``."""
    _switch("default", DeprecationWarning, module)


def disable_deprecation_warnings(module=".*"):
    _switch("ignore", DeprecationWarning, module)


def enable_runtime_warnings(module=".*"):
    _switch("default", RuntimeWarning, module)


def disable_runtime_warnings(module=".*"):
    _switch("ignore", RuntimeWarning, module)
