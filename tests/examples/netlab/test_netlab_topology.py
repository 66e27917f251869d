"""The netlab example driven as the tool drives it: the orchestrator built in
a forked child from keywords and the command line, entered as a context
(launch, binding and merge on the real namespaces), the cleaners run by the
real clean engine in forked workers, then the teardown; and what a run
leaves behind, checked on the machine itself."""

import os
import time

import netlab_orchestrator
import netns_tools
import pytest
import yaml
from forking import Child, in_child
from netlab_helpers import EXAMPLE, SKIP_REASON, namespaces, remove_namespaces, veths

needs_netns = pytest.mark.skipif(SKIP_REASON is not None, reason=SKIP_REASON or "")


@pytest.fixture
def tag():
    """This test's run tag; whatever a failing test left under it goes."""
    value = netlab_orchestrator.new_run_tag()
    yield value
    left = namespaces(value)
    remove_namespaces(value)
    assert not left, "namespaces left behind: %s" % left


def argv(logical=EXAMPLE / "logical.yaml"):
    return ["tidyrig", "-logical_testbed_file", str(logical)]


def build(tag, **kwargs):
    netlab_orchestrator.new_run_tag = lambda: tag
    return netlab_orchestrator.NetnsOrchestrator(**kwargs)


def clean(testbed_config, cleandef):
    """Cleans the launched testbed with the real engine; {device: outcome}."""
    from vantu.tidyrig.engine import CleanFailed, TidyrigEngine
    from vantu.tidyrig.utils import update_cleandefs_with_actual_device_names
    from vantu.topology import loader

    testbed = loader.load(testbed_config)
    update_cleandefs_with_actual_device_names(testbed, cleandef)
    engine = TidyrigEngine.from_cleandefs(cleandef)
    try:
        engine.clean_testbed(testbed)
    except CleanFailed as failed:
        return {"failed": {str(k): str(v) for k, v in failed.failures.items()}}
    return {"results": dict(engine.results)}


@needs_netns
def test_example_topology_comes_up_is_cleaned_and_goes(tag):
    def scenario():
        orchestrator = build(tag)
        with orchestrator:
            made = {netns: veths(netns) for netns in namespaces(tag)}
            config = orchestrator.testbed_config
            cleaned = clean(
                config,
                {"class": "netlab_cleaners.ReachabilityCleaner", "devices": ["R1", "R2", "R3"], "timeout_sec": 5},
            )
            addresses = {
                netns: netns_tools.ip("-n", netns, "-o", "-4", "address", "show", "scope", "global")
                for netns in namespaces(tag)
            }
        return {"made": made, "config": config, "cleaned": cleaned, "addresses": addresses, "after": namespaces(tag)}

    out = in_child(scenario, argv=argv(), timeout=60)
    r1, r2, r3 = ("%s-%s" % (tag, name) for name in ("R1", "R2", "R3"))
    # one namespace per device, one veth pair per link, ends in the right places
    assert out["made"] == {
        r1: {"eth0": r2, "eth1": r3},
        r2: {"eth0": r1, "eth1": r3},
        r3: {"eth0": r1, "eth1": r2},
    }
    config = out["config"]
    assert {name: device["alias"] for name, device in config["devices"].items()} == {r1: "R1", r2: "R2", r3: "R3"}
    r2_eth1 = config["topology"][r2]["interfaces"]["eth1"]
    assert r2_eth1["alias"] == "Gi2" and r2_eth1["link"] == "R2-R3" and r2_eth1["peer_device"] == r3
    assert config["testbed"]["alias"] == "netlab"
    # user content of the logical testbed merged onto the actual devices
    assert config["devices"][r1]["type"] == "router"
    assert out["cleaned"] == {"results": {r1: "passed", r2: "passed", r3: "passed"}}
    assert "198.18.0.0/31" in out["addresses"][r1] and "198.18.0.1/31" in out["addresses"][r2]
    assert out["after"] == []


@needs_netns
def test_two_runs_at_once_keep_to_their_own_names(tmp_path):
    tags = [netlab_orchestrator.new_run_tag() for _ in range(2)]
    up, done = tmp_path / "first-up", tmp_path / "second-done"

    def wait_for(path):
        deadline = time.monotonic() + 20
        while not path.exists():
            assert time.monotonic() < deadline, "%s did not appear" % path
            time.sleep(0.02)

    def first():
        with build(tags[0]):
            up.write_text("")
            wait_for(done)
            return namespaces(tags[0])

    def second():
        wait_for(up)
        with build(tags[1]):
            inside = namespaces(tags[1])
        done.write_text("")
        return inside

    try:
        children = [Child(first, argv()), Child(second, argv())]
        first_seen, second_seen = [child.result(60) for child in children]
    finally:
        for each in tags:
            left = namespaces(each)
            remove_namespaces(each)
            assert not left
    # the first run's namespaces were still all there after the second run's teardown
    assert len(first_seen) == len(second_seen) == 3
    assert not set(first_seen) & set(second_seen)


@needs_netns
def test_launch_cut_short_removes_what_it_made(tag):
    def scenario():
        real = netns_tools.ip_batch
        calls = []

        async def failing_links(lines, *options, force=False):
            calls.append(lines[0].split()[0:2])
            if lines[0].startswith("link add"):
                raise RuntimeError("no links today")
            return await real(lines, *options, force=force)

        netns_tools.ip_batch = failing_links
        try:
            with build(tag):
                pass
        except Exception as error:
            return {"error": str(error), "calls": calls, "after": namespaces(tag)}
        return {"error": None}

    out = in_child(scenario, argv=argv(), timeout=60)
    assert "no links today" in out["error"]
    assert ["netns", "add"] in out["calls"] and ["netns", "del"] in out["calls"]
    assert out["after"] == []


def delete_peer_namespace(eth0):
    netns_tools.ip("netns", "del", eth0["peer_device"])


def move_peer_to_another_subnet(eth0):
    # the far end gets an address the device has no route to
    eth0["peer_ipv4"] = "198.18.9.1/31"


@needs_netns
@pytest.mark.parametrize(
    "fault, message",
    [
        (delete_peer_namespace, "network namespace {peer}, the far end of eth0, does not exist"),
        (move_peer_to_another_subnet, "{device} cannot reach 198.18.9.1:"),
    ],
)
def test_a_device_that_cannot_reach_its_neighbour_fails_its_clean(tag, fault, message):
    def scenario():
        orchestrator = build(tag)
        with orchestrator:
            config = orchestrator.testbed_config
            eth0 = config["topology"]["%s-R1" % tag]["interfaces"]["eth0"]
            peer = eth0["peer_device"]
            fault(eth0)
            cleandef = {"class": "netlab_cleaners.ReachabilityCleaner", "devices": ["R1"], "timeout_sec": 1}
            return clean(config, cleandef), peer

    out, peer = in_child(scenario, argv=argv(), timeout=60)
    device = "%s-R1" % tag
    assert list(out["failed"]) == [device], out
    assert message.format(peer=peer, device=device) in out["failed"][device]


LOGICAL = {
    "devices": {"A": {"logical": True}, "B": {"logical": True}, "S": {"type": "switch"}},
    "topology": {
        "A": {"interfaces": {"i1": {"link": "L1", "type": "ethernet"}}},
        "B": {"interfaces": {"i1": {"link": "L1", "type": "ethernet"}}},
    },
}


@pytest.mark.parametrize(
    "change, devices, message",
    [
        ({}, ["-n"], "not usable as a network namespace name"),
        ({}, ["a/b"], "not usable as a network namespace name"),
        ({}, ["x" * 70], "not usable as a network namespace name"),
        ({"C": {"interfaces": {"i1": {"link": "L1", "type": "ethernet"}}}}, ["A", "B", "C"], "has 3 end(s)"),
        ({"B": {"interfaces": {"i1": {"link": "L2", "type": "ethernet"}}}}, ["A", "B"], "has 1 end(s)"),
        ({"S": {"interfaces": {"i1": {"link": "L1", "type": "ethernet"}}}}, ["A", "B"], "S, which is not a logical"),
    ],
)
def test_topologies_a_veth_lab_cannot_make_are_refused_before_ip_runs(change, devices, message):
    logical = yaml.safe_load(yaml.safe_dump(LOGICAL))
    logical["topology"].update(change)
    with pytest.raises(ValueError) as caught:
        netlab_orchestrator.plan_topology(logical, devices, "nl00000000")
    assert message in str(caught.value)


def test_plan_gives_each_link_a_31_and_each_end_its_far_end():
    testbed, xref, links = netlab_orchestrator.plan_topology(LOGICAL, ["A", "B"], "nlabc")
    assert xref == {"nlabc-A": "A", "nlabc-B": "B"}
    assert links == [("nlabc-A", "eth0", "nlabc-B", "eth0")]
    a, b = (testbed["topology"][n]["interfaces"]["eth0"] for n in ("nlabc-A", "nlabc-B"))
    assert (a["ipv4"], a["peer_ipv4"], b["ipv4"], b["peer_ipv4"]) == (
        "198.18.0.0/31",
        "198.18.0.1/31",
        "198.18.0.1/31",
        "198.18.0.0/31",
    )
    assert (a["link"], a["type"], b["peer_device"], b["peer_interface"]) == ("L1", "ethernet", "nlabc-A", "eth0")


@pytest.mark.parametrize("name", ["-x", "", "a b", "a/b", "eth0:1", "x" * 16, None])
def test_interface_names_ip_would_misread_are_refused(name):
    with pytest.raises(ValueError):
        netns_tools.check_ifname(name)


def test_without_root_the_example_says_so_in_one_line(monkeypatch):
    monkeypatch.setattr(os, "geteuid", lambda: 1000)
    assert netns_tools.unavailable_reason() == "netlab needs root to create network namespaces (run it as root)"
