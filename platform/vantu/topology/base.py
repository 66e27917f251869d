"""Stand-in for the framework's device model: ``Device`` and
``Testbed``."""

import copy

__all__ = ["Device", "Testbed"]


class Device(object):
    """A device of a testbed.

    ``name`` and ``clean`` (the device's clean data: a deep copy of the
    mapping passed, so that what one device's clean changes never reaches
    another device built from the same mapping) are always there; every
    other keyword becomes an attribute of the same name (``type``, ``os``,
    ``alias``, ...; ``self`` too).
    """

    def __init__(self, /, name, clean=None, **attributes):
        self.name = name
        self.clean = {} if clean is None else copy.deepcopy(clean)
        for key, value in attributes.items():
            setattr(self, key, value)

    def __str__(self):
        kind = getattr(self, "type", None)
        if kind:
            return "Device %s, type %s" % (self.name, kind)
        return "Device %s" % self.name

    def __repr__(self):
        return "<%s object %r at 0x%x>" % (type(self).__name__, self.name, id(self))


class Testbed(object):
    """A loaded testbed: ``name``, ``alias``, ``devices`` (name to
    ``Device``), ``servers`` (mapping), ``raw_config`` (the loaded content)."""

    __test__ = False  # not a test class, whatever pytest thinks of the name

    def __init__(self, name=None, devices=None, servers=None, raw_config=None, alias=None):
        self.name = name
        self.alias = alias
        self.devices = {} if devices is None else devices
        self.servers = {} if servers is None else servers
        self.raw_config = {} if raw_config is None else raw_config

    def __str__(self):
        return "Testbed %s" % self.name

    def __repr__(self):
        return "<Testbed %r: %d device(s)>" % (self.name, len(self.devices))
