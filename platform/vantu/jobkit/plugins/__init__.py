"""Stand-in for the host framework's job runner plug-ins."""
