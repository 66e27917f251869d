"""Stand-in for the host framework's log-archive client package."""
