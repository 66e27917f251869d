"""Stand-in for the dynamic-topology framework's libraries, as far as this
package uses them: the file-transfer servers plug-in."""
