"""Processes as /proc shows them, for tests that check what a run left."""

from vantu.tidyrig import process_tree


def session_processes(sid):
    """Processes of the session `sid` that are still running (not zombies)."""
    return [p.pid for p in process_tree.all_processes().values() if p.session == sid and p.state != "Z"]


def marked_processes(name, value):
    """Processes still running whose environment holds `name`=`value` (what
    a run started inherits it, daemons that left its session included)."""
    mark = ("%s=%s" % (name, value)).encode()
    found = []
    for process in process_tree.all_processes().values():
        if process.state == "Z":
            continue
        try:
            with open("/proc/%d/environ" % process.pid, "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if mark in environ:
            found.append(process.pid)
    return found
