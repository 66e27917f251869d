"""Example orchestrator plug-in: a real local topology of Linux network
namespaces.

Every logical device of the logical testbed becomes a network namespace,
every link between two logical interfaces a veth pair whose ends are made
directly inside the two namespaces (so no name of this run ever appears in
the host's own network namespace). Each link gets a /31 from 198.18.0.0/15.

The actual testbed it reports has one device per namespace (the device name
is the namespace name) and, per device, the interfaces `eth0`, `eth1`, ...
on the logical links, with the logical interface's type, the address
(`ipv4`) and the far end (`peer_device`, `peer_interface`, `peer_ipv4`).
The binding and merge then give them the logical names as aliases.

Names carry a tag made for this run ("nl" and eight random hex digits), so
two runs never collide, and the teardown removes only the namespaces this
run made, and with them its links."""

import ipaddress
import logging
import secrets

import netns_tools

import vantu.tidyrig.topology_broker  # noqa: F401  (loads the bases in their order)
from vantu.tidyrig.bases import BringUpWorkerBase

logger = logging.getLogger(__name__)

ADDRESS_POOL = ipaddress.ip_network("198.18.0.0/15")
MAX_LINKS = ADDRESS_POOL.num_addresses // 2


def new_run_tag():
    return "nl" + secrets.token_hex(4)


def plan_topology(logical_testbed, logical_devices, tag):
    """The actual testbed for `logical_devices` of `logical_testbed`.

    Returns (testbed config, {actual device: logical device},
    [(netns, ifname, peer netns, peer ifname), ...] one per link). Raises
    ValueError for names `ip` cannot take and for links that a veth pair
    cannot make (one end only, more than two, or an end outside the logical
    devices)."""
    topology = logical_testbed.get("topology") or {}
    netns_of = {}
    for logical in logical_devices:
        netns_of[logical] = netns_tools.check_netns_name("%s-%s" % (tag, netns_tools.check_netns_name(str(logical))))

    ends = {}  # link name -> [(logical device, logical interface, settings)]
    for logical in logical_devices:
        interfaces = (topology.get(logical) or {}).get("interfaces") or {}
        for name, settings in interfaces.items():
            link = (settings or {}).get("link")
            if link is not None:
                ends.setdefault(link, []).append((logical, name, settings))
    for device, entry in topology.items():
        if device not in netns_of:
            for name, settings in ((entry or {}).get("interfaces") or {}).items():
                if (settings or {}).get("link") in ends:
                    raise ValueError(
                        "link %s reaches %s, which is not a logical device: netlab links join logical devices only"
                        % (settings["link"], device)
                    )
    if len(ends) > MAX_LINKS:
        raise ValueError("%d links do not fit in %s" % (len(ends), ADDRESS_POOL))

    devices = {}
    actual_topology = {}
    for logical in logical_devices:
        netns = netns_of[logical]
        # what the user said the device is stays what it is
        settings = (logical_testbed.get("devices") or {}).get(logical) or {}
        devices[netns] = {
            "type": settings.get("type") or "linux",
            "os": settings.get("os") or "linux",
            "custom": {"netns": netns},
        }
        actual_topology[netns] = {"interfaces": {}}

    links = []
    next_ifindex = {logical: 0 for logical in logical_devices}
    for number, (link, members) in enumerate(ends.items()):
        if len(members) != 2:
            raise ValueError("link %s has %d end(s): a veth link joins exactly two interfaces" % (link, len(members)))
        subnet_base = ADDRESS_POOL.network_address + 2 * number
        made = []
        for offset, (logical, _, settings) in enumerate(members):
            ifname = netns_tools.check_ifname("eth%d" % next_ifindex[logical])
            next_ifindex[logical] += 1
            made.append((netns_of[logical], ifname, "%s/31" % (subnet_base + offset), settings.get("type")))
        for (netns, ifname, address, kind), (peer, peer_ifname, peer_address, _) in (made, made[::-1]):
            actual_topology[netns]["interfaces"][ifname] = {
                "link": link,
                "type": kind,
                "ipv4": address,
                "peer_device": peer,
                "peer_interface": peer_ifname,
                "peer_ipv4": peer_address,
            }
        links.append((made[0][0], made[0][1], made[1][0], made[1][1]))

    testbed = {"devices": devices, "topology": actual_topology}
    xref = {netns_of[logical]: logical for logical in logical_devices}
    return testbed, xref, links


class NetnsOrchestrator(BringUpWorkerBase):
    """Brings the logical devices up as network namespaces joined by veth
    pairs, and takes down exactly what it brought up."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.run_tag = new_run_tag()
        self.made_netns = []  # namespaces this run asked for (all new when asked)
        self.made_links = []  # (netns, ifname, peer netns, peer ifname)

    def __repr__(self):
        # what the teardown log names; a construction cut short may lack both
        return "<%s %r (run %s)>" % (
            type(self).__name__,
            getattr(self, "topology_name", None),
            getattr(self, "run_tag", None),
        )

    async def _launch_topology(self):
        reason = netns_tools.unavailable_reason()
        if reason:
            raise RuntimeError(reason)
        testbed, xref, links = plan_topology(
            self.logical_testbed_config or {}, list(self.logical_devices or []), self.run_tag
        )
        wanted = list(testbed["devices"])
        taken = sorted(netns_tools.existing_netns().intersection(wanted))
        if taken:
            raise RuntimeError("network namespace(s) %s exist already" % ", ".join(taken))

        logger.info(
            "Creating %d network namespace(s) and %d veth link(s) (run %s)...", len(wanted), len(links), self.run_tag
        )
        # recorded before they exist: a launch cut short still has them taken down
        self.made_netns = wanted
        await netns_tools.ip_batch(["netns add %s" % netns for netns in wanted])
        self.made_links = links
        await netns_tools.ip_batch(
            [
                "link add %s netns %s type veth peer name %s netns %s" % (ifname, netns, peer_ifname, peer)
                for netns, ifname, peer, peer_ifname in links
            ]
        )

        self.testbed_config.update(testbed)
        self.testbed_config.setdefault("testbed", {})["name"] = self.topology_name
        self.dev_name_xref.update(xref)
        self._process_tb_config()

    async def _tear_down_topology(self):
        # a launch still on the loop (cut short by a signal) must not make
        # anything after the teardown has looked
        task = self.launch_topology_task
        if task is not None and not task.done():
            task.cancel()
            try:
                await task
            except BaseException:
                pass
        # The veth pairs live only inside this run's namespaces: the kernel
        # removes them with the namespaces, in one batch, far faster than
        # one deletion per link.
        mine = [netns for netns in self.made_netns if netns in netns_tools.existing_netns()]
        failure = None
        if mine:
            try:
                await netns_tools.ip_batch(["netns del %s" % netns for netns in mine], force=True)
            except RuntimeError as error:
                failure = error
        left = sorted(set(mine) & netns_tools.existing_netns())
        if left:
            raise RuntimeError("network namespace(s) %s could not be removed: %s" % (", ".join(left), failure))
        if not mine:
            logger.debug("No network namespace of run %s to remove.", self.run_tag)
            return
        logger.info(
            "Removed %d network namespace(s) and with them %d veth link(s) (run %s).",
            len(mine),
            len(self.made_links),
            self.run_tag,
        )
        self.made_netns, self.made_links = [], []
