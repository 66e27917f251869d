"""What the netlab example needs of the machine: the `ip` command run with
argument lists (never through a shell), checks of the names that reach it,
and sockets opened inside a network namespace.

Names come from testbed files, so every name is checked before it reaches
`ip`: a name that `ip` would reject, or that it would read as an option or a
path, is refused with a clear error."""

import asyncio
import ctypes
import os
import re
import shutil
import socket
import subprocess
import threading

NETNS_DIR = "/run/netns"
IP_TIMEOUT_SEC = 30
SETNS_TIMEOUT_SEC = 5
CLONE_NEWNET = 0x40000000

# a namespace name becomes a file name under NETNS_DIR
_NETNS_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]{0,63}\Z")
# the kernel's limit is 15 bytes; no "/", blanks or ":" (ip reads them apart)
_IFNAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]{0,14}\Z")


def unavailable_reason():
    """Why this machine cannot run the netlab topology (one line), or none."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        return "netlab needs root to create network namespaces (run it as root)"
    if not os.path.exists("/proc/self/ns/net"):
        return "netlab needs network namespace support, which this kernel lacks"
    if shutil.which("ip") is None:
        return "netlab needs the ip command (iproute2), which is not installed"
    return None


def check_netns_name(name):
    if not isinstance(name, str) or not _NETNS_NAME.match(name):
        raise ValueError("%r is not usable as a network namespace name (letters, digits, '_', '.', '-')" % (name,))
    return name


def check_ifname(name):
    if not isinstance(name, str) or not _IFNAME.match(name):
        raise ValueError("%r is not usable as an interface name (at most 15 letters, digits, '_', '.', '-')" % (name,))
    return name


def existing_netns():
    """Names of the network namespaces that `ip netns` knows now."""
    try:
        return set(os.listdir(NETNS_DIR))
    except FileNotFoundError:
        return set()


def _failure(args, returncode, stderr):
    text = stderr.decode(errors="replace").strip() if isinstance(stderr, bytes) else (stderr or "").strip()
    return RuntimeError("%s failed (exit %s): %s" % (" ".join(args), returncode, text or "no message"))


async def ip_batch(lines, *options, force=False):
    """Runs `ip [options] [-force] -batch -` with `lines` on its input, on the
    running event loop; raises with ip's own message when it fails. A
    cancelled or timed-out run ends the ip process before it returns."""
    args = ["ip", *options, *(["-force"] if force else []), "-batch", "-"]
    proc = await asyncio.create_subprocess_exec(
        *args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
    )
    try:
        _, stderr = await asyncio.wait_for(
            proc.communicate("".join(line + "\n" for line in lines).encode()), IP_TIMEOUT_SEC
        )
    except BaseException:
        if proc.returncode is None:
            proc.kill()
            try:
                await asyncio.wait_for(proc.wait(), IP_TIMEOUT_SEC)
            except BaseException:
                pass
        raise
    if proc.returncode != 0:
        raise _failure(args, proc.returncode, stderr)


def ip(*args):
    """Runs `ip args...` (bounded); raises with ip's own message when it fails."""
    command = ["ip", *args]
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=IP_TIMEOUT_SEC)
    if done.returncode != 0:
        raise _failure(command, done.returncode, done.stderr)
    return done.stdout.decode(errors="replace")


_libc = None


def _setns(fd):
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


def socket_in_netns(netns):
    """A TCP socket that lives in the network namespace `netns`.

    A socket keeps the namespace it was made in, so a short thread enters the
    namespace, makes the socket and ends; the calling process stays where it
    is."""
    path = os.path.join(NETNS_DIR, check_netns_name(netns))
    outcome = {}

    def make():
        try:
            fd = os.open(path, os.O_RDONLY)
            try:
                _setns(fd)
            finally:
                os.close(fd)
            outcome["socket"] = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        except BaseException as error:  # handed to the caller's thread
            outcome["error"] = error

    thread = threading.Thread(target=make, name="netns-%s" % netns, daemon=True)
    thread.start()
    thread.join(SETNS_TIMEOUT_SEC)
    if "error" in outcome:
        raise outcome["error"]
    if "socket" not in outcome:
        raise RuntimeError("could not open a socket in network namespace %s in time" % netns)
    return outcome["socket"]
