"""Stand-in for the framework's testbed loader: turns testbed YAML into a
``Testbed`` object with ``Device`` objects."""

import copy
import logging
import os
from collections.abc import Mapping

from vantu.utils.yaml import Loader

from ..base import Device, Testbed

__all__ = ["load"]

logger = logging.getLogger(__name__)


def _section(config, key):
    value = config.get(key)
    if value is None:
        return {}
    if not isinstance(value, Mapping):
        raise ValueError("testbed section %r must be a mapping, not %s" % (key, type(value).__name__))
    return value


def load(source=None):
    """Load a testbed from a YAML file path, a YAML text, a mapping, or
    nothing.

    ``None`` gives an empty testbed (no name, no devices).  Keys read:
    ``testbed`` (``name``, ``alias``, ``servers``), ``devices`` (name to
    attributes; ``clean`` becomes the device's clean data) and ``topology``
    (name to ``interfaces``, kept on the device as ``interfaces``).  The
    loaded content is kept unchanged as ``raw_config``; the devices get
    copies of their sections.  A testbed without ``testbed.name`` is named
    after its file (without extension).
    """
    if source is None:
        logger.debug("No testbed given: using an empty testbed")
        return Testbed()
    config = Loader().load(source)
    testbed_section = _section(config, "testbed")
    name = testbed_section.get("name")
    if name is None and isinstance(source, (str, os.PathLike)) and "\n" not in str(source):
        name = os.path.splitext(os.path.basename(os.fspath(source)))[0]

    topology = _section(config, "topology")
    devices = {}
    for device_name, attributes in _section(config, "devices").items():
        attributes = {str(key): value for key, value in copy.deepcopy(dict(attributes or {})).items()}
        attributes.pop("name", None)
        clean = attributes.pop("clean", None)
        interfaces = (topology.get(device_name) or {}).get("interfaces") or {}
        attributes.setdefault("interfaces", copy.deepcopy(interfaces))
        devices[device_name] = Device(device_name, clean=clean, **attributes)

    testbed = Testbed(
        name=name,
        alias=testbed_section.get("alias"),
        devices=devices,
        servers=copy.deepcopy(dict(testbed_section.get("servers") or {})),
        raw_config=config,
    )
    logger.debug("Loaded testbed %r with %d device(s)", testbed.name, len(devices))
    return testbed
