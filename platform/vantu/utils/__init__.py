"""Stand-in for the framework's utility package: small helpers shared by
the framework and its plug-ins (dictionaries, imports, texts, time, e-mail,
YAML)."""
