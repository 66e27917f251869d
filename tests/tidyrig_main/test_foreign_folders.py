"""A run as root refuses a run-info or archive directory that another
account could swap for a link while the run goes on (one under a folder
that account owns, or under a folder every account may write to without
the sticky bit): one line names the folder and its owner, and nothing is
written there. Through the real console command, as root."""

import os
import pwd
import stat

import pytest
from driver_helpers import run_clean_command

NOBODY = 65534
NO_ROOT = "folders of another account need root to make (run the tests as root)"

CLEANERS = """
from vantu.tidyrig.bases import BaseCleaner
class Noop(BaseCleaner):
    def clean(self, device):
        pass
"""

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason=NO_ROOT)


def owner(uid):
    try:
        return "%s (uid %d)" % (pwd.getpwuid(uid).pw_name, uid)
    except KeyError:
        return "uid %d" % uid


@pytest.fixture
def folders(tmp_path):
    """Under tmp_path (root's, not writable by others): `nobody/`, owned by
    another account; `open/`, root's and writable by every account;
    `sticky/`, the same with the sticky bit; `link`, root's link to
    `nobody/`; `sticky/alias`, another account's link to root's `kept/`."""
    for name, mode in (("nobody", 0o755), ("open", 0o777), ("sticky", 0o1777), ("kept", 0o755)):
        (tmp_path / name).mkdir()
        os.chmod(tmp_path / name, mode)
    os.chown(tmp_path / "nobody", NOBODY, NOBODY)
    os.symlink(tmp_path / "nobody", tmp_path / "link")
    os.symlink(tmp_path / "kept", tmp_path / "sticky" / "alias")
    os.lchown(tmp_path / "sticky" / "alias", NOBODY, NOBODY)
    return tmp_path


def run_clean(tmp_path, runinfo, archive):
    lab = tmp_path / "lab"
    lab.mkdir()
    (lab / "lab_noop.py").write_text(CLEANERS)
    (lab / "testbed.yaml").write_text("testbed:\n  name: tb\ndevices:\n  A: {os: iosxe}\n")
    (lab / "clean.yaml").write_text("cleaners:\n  N:\n    class: lab_noop.Noop\n    devices: [A]\ndevices:\n  A: {}\n")
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml"]
    args += ["-runinfo_dir", str(tmp_path / runinfo), "-archive_dir", str(tmp_path / archive), "-no_mail"]
    return run_clean_command(lab, args, VANTU_LOG_ARCHIVE_URL=None)


FOREIGN = "belongs to %s, not root" % owner(NOBODY)
OPEN = "is writable by every account and not sticky (owner %s)" % owner(0)
LINK = "is a link that belongs to %s, not root" % owner(NOBODY)


@pytest.mark.parametrize(
    "runinfo, archive, what, refused, folder, why",
    [
        ("nobody/runs", "archive", "Run-info directory", "nobody/runs", "nobody", FOREIGN),
        ("nobody", "archive", "Run-info directory", "nobody", "nobody", FOREIGN),
        ("runs", "nobody/deep/archive", "Archive directory", "nobody/deep/archive", "nobody", FOREIGN),
        ("open/runs", "archive", "Run-info directory", "open/runs", "open", OPEN),
        ("runs", "open", "Archive directory", "open", "open", OPEN),
        # a root's link into a folder of another account leads there
        ("link/runs", "archive", "Run-info directory", "link/runs", "link", FOREIGN),
        # another account's link in a sticky folder: it may swap it for another
        ("sticky/alias/runs", "archive", "Run-info directory", "sticky/alias/runs", "sticky/alias", LINK),
    ],
    ids=["under-another-account", "another-accounts", "archive-under-another-account", "under-open-folder",
         "archive-open-folder", "through-a-link", "another-accounts-link"],
)  # fmt: skip
def test_a_folder_another_account_controls_is_refused(folders, runinfo, archive, what, refused, folder, why):
    before = {name: sorted(os.listdir(folders / name)) for name in ("nobody", "open", "kept")}
    code, screen = run_clean(folders, runinfo, archive)

    assert code == 1, screen[-4000:]
    line = "%s %s refused: folder %s %s" % (what, folders / refused, folders / folder, why)
    errors = [text for text in screen.splitlines() if "-ERROR: " in text]
    assert [text.split("-ERROR: ", 1)[1] for text in errors] == [line], screen[-4000:]
    assert "Traceback" not in screen
    # nothing was made: neither there nor the run's other folder
    assert {name: sorted(os.listdir(folders / name)) for name in ("nobody", "open", "kept")} == before
    assert not (folders / "runs").exists() and not (folders / "archive").exists()


@pytest.mark.parametrize("runinfo, archive", [("runs", "archive"), ("sticky/runs", "sticky/archive")])
def test_folders_only_root_controls_are_used(folders, runinfo, archive):
    code, screen = run_clean(folders, runinfo, archive)

    assert code == 0, screen[-4000:]
    assert os.listdir(folders / runinfo) and list((folders / archive).rglob("*.zip"))
    mode = os.stat(folders / runinfo).st_mode
    assert stat.S_ISDIR(mode)
