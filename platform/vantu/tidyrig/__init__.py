"""Stand-in for the framework's ``tidyrig`` package initialiser: dynamic
topology bring-up and device clean.

Nothing is loaded eagerly: the package's modules (``utils``, ``exceptions``,
``schema``, ``reporter``, ``loader`` and the compiled modules built
separately) are imported by name when they are needed.
"""
