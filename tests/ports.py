"""Ports on 127.0.0.1 for tests that need one where nothing listens."""

import contextlib
import socket


@contextlib.contextmanager
def refused_port():
    """A port on 127.0.0.1 that refuses connections while the block runs:
    it is held bound (never listening), so that no other run on the machine
    can start to listen there meanwhile, as it could on a port merely found
    free and let go."""
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        yield holder.getsockname()[1]
