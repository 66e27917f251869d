"""Stand-in for the framework's log tools (``vantu logs ...``)."""
