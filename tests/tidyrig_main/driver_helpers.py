"""Helpers shared by the run driver's tests."""

import sys


def child_env(**values):
    """The environment for a child interpreter that imports what this one
    does, from any working directory; `values` are set (none: removed)."""
    import os

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p and os.path.isdir(p))
    for key, value in values.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env
