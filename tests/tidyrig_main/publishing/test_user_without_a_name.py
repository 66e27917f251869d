"""A user id that has no name (a container started with `--user 54321`: no
entry in the password database, no LOGNAME, USER, LNAME or USERNAME): the
real console command still starts, helps and runs, and the user id as text
stands for the login name, also as the report mail's name. As root, which
can start a process under such a user id."""

import os
import pwd
import shutil
import sys
import tempfile

import pytest
from driver_helpers import run_clean_command

from vantu.tidyrig import tidyrig_main

NAMELESS = 54321
NO_ROOT = "another user id needs root to run under (run the tests as root)"

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason=NO_ROOT)

# Starts the command line after it under the user id it is given, with no
# other right than reading and searching every folder: the interpreter and
# its packages may lie where only root may look (a folder of root's, 0700).
UNDER_USER_ID = r"""
import ctypes, os, sys

PR_SET_KEEPCAPS, PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE = 8, 47, 2
CAP_DAC_READ_SEARCH = 2
libc = ctypes.CDLL(None, use_errno=True)


def check(status):
    if status != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


class Header(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]


class Sets(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]


uid = int(sys.argv[1])
check(libc.prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0))
os.setgroups([])
os.setgid(uid)
os.setuid(uid)
bit = 1 << CAP_DAC_READ_SEARCH
check(libc.capset(ctypes.byref(Header(0x20080522, 0)), (Sets * 2)(Sets(bit, bit, bit), Sets(0, 0, 0))))
check(libc.prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_DAC_READ_SEARCH, 0, 0))
os.execv(sys.argv[2], sys.argv[2:])
"""

CLEANERS = """
from vantu.tidyrig.bases import BaseCleaner


class Quiet(BaseCleaner):
    def clean(self, device):
        pass
"""


@pytest.fixture
def lab():
    """A lab folder of the nameless user's own, under the shared /tmp."""
    with pytest.raises(KeyError):
        pwd.getpwuid(NAMELESS)
    folder = tempfile.mkdtemp(prefix="nameless-")
    try:
        files = {
            "quiet_cleaner.py": CLEANERS,
            "testbed.yaml": "testbed: {name: tb}\ndevices:\n  R1: {type: router, os: iosxe}\n",
            "clean.yaml": "cleaners:\n  Q:\n    class: quiet_cleaner.Quiet\n    devices: [R1]\n",
        }
        for name, text in files.items():
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
        for name in [""] + list(files):
            os.chown(os.path.join(folder, name), NAMELESS, NAMELESS)
        yield folder
    finally:
        shutil.rmtree(folder)


def run_nameless(lab, args, **env_values):
    """`vantu clean args...` from `lab` under the nameless user id, in an
    environment that names no user and has no home. Returns the exit status
    and the screen."""
    launcher = [sys.executable, "-c", UNDER_USER_ID, str(NAMELESS)]
    nameless = dict(LOGNAME=None, USER=None, LNAME=None, USERNAME=None, HOME=None)
    return run_clean_command(lab, args, launcher=launcher, **nameless, **env_values)


RUN = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-runinfo_dir", "runs", "-archive_dir", "archive"]


@pytest.mark.parametrize(
    "args, mailed",
    [
        (["-help"], False),
        (RUN + ["-no_mail"], False),
        (RUN, True),
    ],
    ids=["help", "run without mail", "run with mail"],
)
def test_a_user_id_without_a_name_runs_every_command(lab, smtp_server, args, mailed):
    status, screen = run_nameless(
        lab, args, VANTU_SMTP_HOST=os.environ["VANTU_SMTP_HOST"], VANTU_SMTP_PORT=os.environ["VANTU_SMTP_PORT"]
    )
    assert status == 0, screen[-4000:]
    assert "Traceback" not in screen and "getpwuid" not in screen, screen[-4000:]
    if args == ["-help"]:
        assert "usage:" in screen
    else:
        assert "Clean of device R1 passed" in screen
        assert os.stat(os.path.join(lab, "runs")).st_uid == NAMELESS
    if mailed:
        [mail] = smtp_server.messages
        address = "%d@%s" % (NAMELESS, tidyrig_main.DOMAIN)
        assert (mail["from"], mail["to"]) == (address, [address])
    else:
        assert smtp_server.messages == []


def test_a_default_run_info_folder_the_user_cannot_make_ends_the_run_in_one_line(lab):
    # a container started with --user on an image the tool was installed into as root
    status, screen = run_nameless(lab, ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-no_mail"])

    assert status == 1, screen[-4000:]
    assert "Traceback" not in screen, screen[-4000:]
    errors = [text.split("-ERROR: ", 1)[1] for text in screen.splitlines() if "-ERROR: " in text]
    default = os.path.join(sys.prefix, "users", str(NAMELESS), "runinfo")
    assert len(errors) == 1, screen[-4000:]
    assert errors[0].startswith("Run-info directory %s cannot be made: " % default), errors
    assert errors[0].endswith("(Permission denied); give -runinfo_dir a folder this account can write"), errors
