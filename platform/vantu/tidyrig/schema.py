"""Stand-in for the framework's ``tidyrig`` schema module: the device
types counted as virtual and the resolution of orchestrator names."""

import inspect

from vantu.utils.import_utils import import_from_name

__tidyrig_infra__ = True

__all__ = ["allowed_virtual_device_types", "translate", "OrchestratorImportError"]

#: values of a logical device's ``type`` that make it a virtual device
#: (compared exactly, letter case included)
allowed_virtual_device_types = [
    "virtual",
    "vm",
    "kvm",
    "qemu",
    "container",
    "docker",
    "lxc",
]


class OrchestratorImportError(ImportError):
    """A dotted orchestrator name that does not name a class."""


def translate(name):
    """Return the orchestrator class named by the dotted ``name``
    ("package.module.Class"); a class passed in is returned as it is.

    Raises ``ImportError`` when the module cannot be imported (or the name
    is not dotted), ``AttributeError`` when the module has no such name, and
    ``OrchestratorImportError`` (an ``ImportError``) when the name does not
    refer to a class.
    """
    if inspect.isclass(name):
        return name
    found = import_from_name(name)
    if not inspect.isclass(found):
        raise OrchestratorImportError("%r does not name a class (it is a %s)" % (name, type(found).__name__))
    return found
