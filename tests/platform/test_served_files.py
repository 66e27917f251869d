"""The rule of what a server hands an account it does not know: a file
(or folder) every account could read on disk, from the served folder down,
links followed; and the account of a local peer, read from the kernel's
socket tables for a real link on 127.0.0.1 and ::1."""

import os
import socket

import pytest

from vantu.utils.served_files import peer_uid, readable_by_every_account


@pytest.fixture
def served(tmp_path):
    """A served folder as a lab makes it, with a private corner."""
    root = tmp_path / "served"
    (root / "open").mkdir(parents=True)
    (root / "closed").mkdir()
    for path, mode in [(root, 0o755), (root / "open", 0o755), (root / "closed", 0o700)]:
        path.chmod(mode)
    for path, mode in [
        (root / "image.bin", 0o644),
        (root / "testbed.static.yaml", 0o600),
        (root / "open" / "image.bin", 0o644),
        (root / "closed" / "image.bin", 0o644),
        (tmp_path / "outside.bin", 0o644),
    ]:
        path.write_bytes(b"x")
        path.chmod(mode)
    (root / "to_private").symlink_to(root / "testbed.static.yaml")
    (root / "to_outside").symlink_to(tmp_path / "outside.bin")
    return root


@pytest.mark.parametrize(
    "name, readable",
    [
        ("image.bin", True),
        ("open/image.bin", True),
        ("open", True),
        ("", True),
        ("testbed.static.yaml", False),
        # a folder another account cannot pass hides what it holds
        ("closed/image.bin", False),
        ("closed", False),
        # a link is judged by what it names, where it lies
        ("to_private", False),
        ("to_outside", False),  # pytest's own folders are private
        ("gone.bin", False),
        ("nul\0byte", False),
    ],
)
def test_readable_by_every_account(served, name, readable):
    assert readable_by_every_account(str(served), os.path.join(str(served), name)) is readable


def loopback(family, host):
    try:
        with socket.socket(family) as probe:
            probe.bind((host, 0))
    except OSError as error:
        pytest.skip("no IPv6 loopback on this machine: %s" % error)


@pytest.mark.parametrize(
    "family, listen_on, connect_to",
    [
        (socket.AF_INET, "127.0.0.1", "127.0.0.1"),
        (socket.AF_INET6, "::1", "::1"),
        # an IPv4 client of a server on every IPv6 address: told mapped
        (socket.AF_INET6, "::", "127.0.0.1"),
    ],
)
def test_the_account_of_a_local_peer(family, listen_on, connect_to):
    loopback(family, listen_on)
    with socket.socket(family) as server:
        server.bind((listen_on, 0))
        server.listen()
        with socket.create_connection((connect_to, server.getsockname()[1]), timeout=10) as client:
            link, peer = server.accept()
            with link:
                assert peer_uid(peer, link.getsockname()) == os.geteuid()
                # the server's own end is no peer of the client's address
                assert peer_uid(link.getsockname(), client.getsockname()) == os.geteuid()
                assert peer_uid(("127.0.0.2", 9), link.getsockname()) is None
