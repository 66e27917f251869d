"""Shared pieces of the netlab example's tests: the skip reason, and the
namespace and link listings that show what a run left."""

import subprocess
from pathlib import Path

import netns_tools

REPO = Path(__file__).resolve().parents[3]
EXAMPLE = REPO / "examples" / "netlab"

SKIP_REASON = netns_tools.unavailable_reason()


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
