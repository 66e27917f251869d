"""Example cleaner of the netlab topology.

`ReachabilityCleaner` cleans one namespace device: it configures the address
of each bound interface (and of the far end of its link, so that a device can
be cleaned without its neighbours), brings both ends up, and checks each
neighbour with a TCP connect from the device's namespace to a listener that
it opens in the neighbour's namespace for that check and closes after it.
Traffic stays between the two namespaces of the link.

Cleaner settings (clean file): `port` (0: a port the kernel chooses) and
`timeout_sec` (how long one neighbour may take to answer)."""

import ipaddress
import os
import time

import netns_tools

from vantu.tidyrig.bases import BaseCleaner

ADDRESS_POOL = ipaddress.ip_network("198.18.0.0/15")
RETRY_PAUSE_SEC = 0.05


def bound_interfaces(device):
    """(interface name, settings) of the device's interfaces that the
    binding gave a logical name, in the testbed's order."""
    for name, settings in (getattr(device, "interfaces", None) or {}).items():
        if settings and settings.get("alias"):
            yield name, settings


def checked_address(text):
    """An interface address from 198.18.0.0/15, as ip takes it."""
    interface = ipaddress.ip_interface(str(text))
    if interface.ip not in ADDRESS_POOL:
        raise ValueError("address %s is outside %s" % (text, ADDRESS_POOL))
    return str(interface)


def configure(netns, ifname, address):
    netns_tools.ip("-n", netns, "address", "replace", address, "dev", ifname)
    netns_tools.ip("-n", netns, "link", "set", "dev", ifname, "up")


def connect_through(netns, peer_netns, peer_address, port, timeout_sec):
    """Opens a listener on `peer_address` in `peer_netns`, connects to it from
    `netns` (retrying while the link comes up) and checks the greeting it
    sends; every socket is closed on the way out."""
    greeting = ("netlab %s %d\n" % (peer_netns, os.getpid())).encode()
    listener = netns_tools.socket_in_netns(peer_netns)
    try:
        listener.bind((peer_address, port))
        listener.listen(1)
        listener.settimeout(timeout_sec)
        target = listener.getsockname()
        deadline = time.monotonic() + timeout_sec
        while True:
            client = netns_tools.socket_in_netns(netns)
            try:
                client.settimeout(max(0.1, min(1.0, deadline - time.monotonic())))
                client.connect(target)
                served, _ = listener.accept()
                with served:
                    served.sendall(greeting)
                received = b""
                while not received.endswith(b"\n") and len(received) < len(greeting):
                    chunk = client.recv(len(greeting))
                    if not chunk:
                        break
                    received += chunk
                if received != greeting:
                    raise RuntimeError("%s:%d answered %r, not the listener's greeting" % (target + (received,)))
                return
            except OSError as error:
                if time.monotonic() >= deadline:
                    raise RuntimeError(
                        "%s cannot reach %s:%d in %s within %s s: %s"
                        % (netns, target[0], target[1], peer_netns, timeout_sec, error)
                    ) from None
            finally:
                client.close()
            time.sleep(RETRY_PAUSE_SEC)
    finally:
        listener.close()


class ReachabilityCleaner(BaseCleaner):
    port = 0
    timeout_sec = 10

    def clean(self, device, steps):
        netns = netns_tools.check_netns_name(device.name)
        links = []
        for ifname, settings in bound_interfaces(device):
            links.append(
                (
                    netns_tools.check_ifname(ifname),
                    checked_address(settings.get("ipv4")),
                    netns_tools.check_netns_name(settings.get("peer_device")),
                    netns_tools.check_ifname(settings.get("peer_interface")),
                    checked_address(settings.get("peer_ipv4")),
                    settings["alias"],
                )
            )

        with steps.start("Check the namespaces of %s and its neighbours" % netns):
            present = netns_tools.existing_netns()
            if netns not in present:
                raise RuntimeError("network namespace %s does not exist" % netns)
            if not links:
                raise RuntimeError("device %s has no bound interface" % device.name)
            for ifname, _, peer, _, _, _ in links:
                if peer not in present:
                    raise RuntimeError("network namespace %s, the far end of %s, does not exist" % (peer, ifname))

        with steps.start("Configure the addresses of %d interface(s)" % len(links)):
            for ifname, address, peer, peer_ifname, peer_address, _ in links:
                configure(netns, ifname, address)
                # the far end too, with the same values its own cleaner sets
                configure(peer, peer_ifname, peer_address)

        for ifname, _, peer, _, peer_address, alias in links:
            with steps.start("Reach %s from %s (%s)" % (peer_address.split("/")[0], alias, ifname)):
                connect_through(netns, peer, peer_address.split("/")[0], int(self.port), float(self.timeout_sec))
