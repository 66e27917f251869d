"""Stand-in for the host framework's settings: site values such as the mail
domain, the SMTP server and the results service's address.

A setting ``name`` is read, in this order, from the environment variable
``VANTU_<NAME>`` (upper case), from the settings file, then the default
given by the caller.  The settings file is the YAML mapping named by
``VANTU_SETTINGS_FILE``, else ``~/.vantu/settings.yaml`` when it exists;
it is read again on every call, so a changed file is seen at once.

Known names: ``mail_domain``, ``smtp_host``, ``smtp_port``,
``results_url``, ``log_archive_url``, ``clean_max_parallel``.
"""

import io
import os

from vantu.utils.yaml import safe_load

__all__ = ["get_setting", "settings_file"]

DEFAULT_SETTINGS_FILE = os.path.join("~", ".vantu", "settings.yaml")


def settings_file():
    """Path of the settings file in use, or none when there is none."""
    path = os.environ.get("VANTU_SETTINGS_FILE")
    if path:
        return path
    path = os.path.expanduser(DEFAULT_SETTINGS_FILE)
    return path if os.path.isfile(path) else None


def _file_settings():
    path = settings_file()
    if not path:
        return {}
    with io.open(path, "r", encoding="utf-8") as stream:
        content = safe_load(stream)
    if content is None:
        return {}
    if not isinstance(content, dict):
        raise ValueError("settings file %s must hold a mapping, not %s" % (path, type(content).__name__))
    return content


def get_setting(name, default=None):
    """The value of setting ``name`` (text from the environment, or as the
    settings file holds it), else ``default``."""
    value = os.environ.get("VANTU_" + name.upper())
    if value is not None and value != "":
        return value
    return _file_settings().get(name, default)
