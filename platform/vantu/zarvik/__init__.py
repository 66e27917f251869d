"""Stand-in for the framework's log-archive client package."""
