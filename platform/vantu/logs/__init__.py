"""Stand-in for the host framework's log tools (``vantu logs ...``)."""
