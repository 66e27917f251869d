"""Stand-in for the framework's job runner package: the report-tree
builder, the report row template and the debug plug-in's environment
writers."""
