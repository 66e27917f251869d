"""What a file server may hand to an asker whose account it does not know:
only what every account of the machine could read on disk, so that a
private file (a testbed copy kept 0600, a folder made under umask 077) is
not served to every account that can connect.

``peer_uid`` tells the account of a local peer of a TCP link, read from the
kernel's socket tables, for a server that may hand its own account's files
to that account alone."""

import ipaddress
import os
import stat
import sys

__all__ = ["readable_by_every_account", "peer_uid"]


def _folders_between(root, path):
    """The folders from `root` (itself included) down to `path`'s own
    folder; all of its folders from / when `path` (a link's target) lies
    outside `root`. The folders above `root` are where the served one sits,
    which the server's owner chose to serve."""
    start = root if os.path.commonpath([root, path]) == root else os.sep
    if path == start:
        return [start]
    folders = [start]
    for name in os.path.relpath(os.path.dirname(path), start).split(os.sep):
        if name not in ("", os.curdir):
            folders.append(os.path.join(folders[-1], name))
    return folders


def readable_by_every_account(root, path):
    """True when any account could read `path` (a file, or a folder to
    list) served from the folder `root`: it has o+r and every folder on the
    way from `root` has o+x. Links are followed to what they name."""
    try:
        root, path = os.path.realpath(root), os.path.realpath(path)
        if not os.stat(path).st_mode & stat.S_IROTH:
            return False
        return all(os.stat(folder).st_mode & stat.S_IXOTH for folder in _folders_between(root, path))
    except (OSError, ValueError):
        # gone, or a path no file can have (a NUL byte in it)
        return False


def _address(text):
    """An address and port of /proc/net/tcp{,6} (hex, the address in the
    host's word order), an IPv4-mapped IPv6 address as IPv4."""
    address, port = text.split(":")
    raw = bytes.fromhex(address)
    if sys.byteorder == "little":
        raw = b"".join(raw[i : i + 4][::-1] for i in range(0, len(raw), 4))
    ip = ipaddress.ip_address(raw)
    if ip.version == 6 and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped
    return ip, int(port, 16)


def _normal(host, port):
    ip = ipaddress.ip_address(host.split("%")[0])
    if ip.version == 6 and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped
    return ip, int(port)


def peer_uid(peer, own):
    """The account that holds the local end of the TCP link from `peer` to
    `own` (each a socket address), or None when the peer is not a socket
    of this machine's (a remote one, or one gone already)."""
    wanted_local, wanted_remote = _normal(*peer[:2]), _normal(*own[:2])
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as rows:
                next(rows, None)
                for row in rows:
                    fields = row.split()
                    if len(fields) < 8:
                        continue
                    if _address(fields[1]) == wanted_local and _address(fields[2]) == wanted_remote:
                        return int(fields[7])
        except OSError:
            continue
    return None
