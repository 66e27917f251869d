"""Shared pieces of the netlab example's tests: the skip reason, a run of
the tool on a copy of the example, and the namespace and link listings that
show what a run left."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import netns_tools

REPO = Path(__file__).resolve().parents[3]
EXAMPLE = REPO / "examples" / "netlab"

SKIP_REASON = netns_tools.unavailable_reason()

# The tool, with the broker's pause before the teardown given first (empty:
# the tool's own).
LAUNCHER = """
import sys
import vantu.tidyrig.topology_broker as broker
settling = sys.argv.pop(1)
if settling:
    broker.PRE_TEARDOWN_SETTLING_TIME_SEC = float(settling)
from vantu.cli import main
sys.argv[0] = "vantu"
sys.exit(main())
"""


def copy_example(folder):
    """A copy of the example in `folder`, without what earlier runs left."""
    shutil.copytree(EXAMPLE, folder, ignore=shutil.ignore_patterns("state", "runs", "__pycache__"))


def start_tool(folder, args, env=None, settling_sec=None):
    """The tool run with `args` in the example's copy in `folder`, in a
    session of its own (its whole group takes a signal, as from a terminal),
    with `env` added to the environment and `settling_sec` as the pause
    before the teardown (None: the tool's); gives the process and the file
    its output goes to."""
    path = os.pathsep.join([str(folder)] + [p for p in sys.path if os.path.isdir(p)])
    output = folder / "output.txt"
    with open(output, "w") as out:
        proc = subprocess.Popen(
            [sys.executable, "-c", LAUNCHER, "" if settling_sec is None else str(settling_sec), *args],
            cwd=folder,
            env=dict(os.environ, PYTHONPATH=path, **(env or {})),
            stdout=out,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
    return proc, output


def namespaces(tag):
    """This run's namespaces that exist now."""
    return sorted(name for name in netns_tools.existing_netns() if name.startswith(tag + "-"))


def veths(netns):
    """{interface: peer namespace name} of the veth ends inside `netns`."""
    out = subprocess.run(
        ["ip", "-n", netns, "-o", "link", "show", "type", "veth"], capture_output=True, text=True, timeout=10
    ).stdout
    found = {}
    for line in out.splitlines():
        name = line.split(": ")[1].split("@")[0]
        found[name] = line.split("link-netns ")[1].split()[0] if "link-netns " in line else None
    return found


def remove_namespaces(tag):
    """Removes what a test run left (only names with its own tag)."""
    for name in namespaces(tag):
        subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=10)
