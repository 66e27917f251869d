"""Processes as /proc shows them, for tests that check what a run left."""

import os


def session_processes(sid):
    """Processes of the session `sid` that are still running (not zombies)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # the command name may hold blanks and brackets: fields follow the last ')'
        fields = stat[stat.rindex(b")") + 2 :].split()
        if int(fields[3]) == sid and fields[0] != b"Z":
            found.append(int(entry))
    return found


def marked_processes(name, value):
    """Processes still running whose environment holds `name`=`value` (what
    a run started inherits it, daemons that left its session included)."""
    mark = ("%s=%s" % (name, value)).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                environ = f.read().split(b"\0")
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        if mark in environ and stat[stat.rindex(b")") + 2 :].split()[0] != b"Z":
            found.append(int(entry))
    return found
