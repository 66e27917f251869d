"""Stand-in for the framework's topology package: the device model and
the testbed loader (``vantu.topology.loader``)."""

from . import loader
from .base import Device, Testbed

__all__ = ["Device", "Testbed", "loader"]
