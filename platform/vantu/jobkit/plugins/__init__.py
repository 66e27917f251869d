"""Stand-in for the framework's job runner plug-ins."""
