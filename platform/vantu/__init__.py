"""Stand-in for the framework's root package: the small part of the
test-automation framework that the ``vantu.tidyrig`` package builds on.

Nothing is imported eagerly; every sub-package is loaded on first use.
"""

__version__ = "0.1.0"
