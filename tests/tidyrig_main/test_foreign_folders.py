"""A run as root refuses a run-info, archive or log directory that another
account could swap for a link while the run goes on (one under a folder
that account owns, or under a folder every account, or a group other than
root's, may write to without the sticky bit), at the start and again where
each folder is made: one line names the folder and its owner, and nothing
is written there. Through the real console command, as root."""

import datetime
import grp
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


def group(gid):
    try:
        return "%s (gid %d)" % (grp.getgrgid(gid).gr_name, gid)
    except KeyError:
        return "gid %d" % gid


@pytest.fixture
def folders(tmp_path):
    """Under tmp_path (root's, not writable by others): `nobody/`, owned by
    another account; `open/`, root's and writable by every account;
    `sticky/`, the same with the sticky bit; `group/`, root's and writable
    by another account's group; `groupsticky/`, the same with the sticky
    bit; `rootgroup/`, writable by root's group; `link`, root's link to
    `nobody/`; `sticky/alias`, another account's link to root's `kept/`."""
    modes = {"nobody": 0o755, "open": 0o777, "sticky": 0o1777, "kept": 0o755}
    modes.update({"group": 0o775, "groupsticky": 0o1775, "rootgroup": 0o775})
    for name, mode in modes.items():
        (tmp_path / name).mkdir()
        os.chmod(tmp_path / name, mode)
    os.chown(tmp_path / "nobody", NOBODY, NOBODY)
    for name in ("group", "groupsticky"):
        os.chown(tmp_path / name, 0, NOBODY)
    os.symlink(tmp_path / "nobody", tmp_path / "link")
    os.symlink(tmp_path / "kept", tmp_path / "sticky" / "alias")
    os.lchown(tmp_path / "sticky" / "alias", NOBODY, NOBODY)
    return tmp_path


def run_clean(tmp_path, runinfo, archive, cleaners=CLEANERS, args=(), **env):
    lab = tmp_path / "lab"
    lab.mkdir()
    (lab / "lab_noop.py").write_text(cleaners)
    (lab / "testbed.yaml").write_text("testbed:\n  name: tb\ndevices:\n  A: {os: iosxe}\n")
    (lab / "clean.yaml").write_text("cleaners:\n  N:\n    class: lab_noop.Noop\n    devices: [A]\ndevices:\n  A: {}\n")
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-no_mail", *args]
    args += ["-runinfo_dir", str(tmp_path / runinfo), "-archive_dir", str(tmp_path / archive)]
    return run_clean_command(lab, args, VANTU_LOG_ARCHIVE_URL=None, **env)


def error_lines(screen):
    return [text.split("-ERROR: ", 1)[1] for text in screen.splitlines() if "-ERROR: " in text]


FOREIGN = "belongs to %s, not root" % owner(NOBODY)
OPEN = "is writable by every account and not sticky (owner %s)" % owner(0)
LINK = "is a link that belongs to %s, not root" % owner(NOBODY)
GROUP = "is writable by group %s and not sticky (owner %s)" % (group(NOBODY), owner(0))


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
        # a member of that group may swap it as its owner could
        ("group/runs", "archive", "Run-info directory", "group/runs", "group", GROUP),
        ("runs", "group/archive", "Archive directory", "group/archive", "group", GROUP),
    ],
    ids=["under-another-account", "another-accounts", "archive-under-another-account", "under-open-folder",
         "archive-open-folder", "through-a-link", "another-accounts-link", "under-group-folder",
         "archive-under-group-folder"],
)  # fmt: skip
def test_a_folder_another_account_controls_is_refused(folders, runinfo, archive, what, refused, folder, why):
    watched = ("nobody", "open", "kept", "group")
    before = {name: sorted(os.listdir(folders / name)) for name in watched}
    code, screen = run_clean(folders, runinfo, archive)

    assert code == 1, screen[-4000:]
    line = "%s %s refused: folder %s %s" % (what, folders / refused, folders / folder, why)
    assert error_lines(screen) == [line], screen[-4000:]
    assert "Traceback" not in screen
    # nothing was made: neither there nor the run's other folder
    assert {name: sorted(os.listdir(folders / name)) for name in watched} == before
    assert not (folders / "runs").exists() and not (folders / "archive").exists()


@pytest.mark.parametrize(
    "runinfo, archive",
    [("runs", "archive"), ("sticky/runs", "sticky/archive"), ("rootgroup/runs", "rootgroup/archive"),
     ("groupsticky/runs", "groupsticky/archive")],
    ids=["root-only", "sticky", "root-group", "group-sticky"],
)  # fmt: skip
def test_folders_only_root_controls_are_used(folders, runinfo, archive):
    code, screen = run_clean(folders, runinfo, archive)

    assert code == 0, screen[-4000:]
    assert os.listdir(folders / runinfo) and list((folders / archive).rglob("*.zip"))
    mode = os.stat(folders / runinfo).st_mode
    assert stat.S_ISDIR(mode)


# A cleaner that, during the clean, does what another account could do in
# the shared sticky folder meanwhile: make a folder of the archive's that
# does not exist yet, or put its link where that folder goes. PLAN: the
# paths made in turn ({month}: the archive's month folder), each with the
# target of its link, or none for a folder.
SWAPPING_CLEANERS = """
import datetime, os
from vantu.tidyrig.bases import BaseCleaner
class Noop(BaseCleaner):
    def clean(self, device):
        month = datetime.datetime.now().strftime("%y-%m")
        for path, target in PLAN:
            path = path.format(month=month)
            if target:
                os.symlink(target, path)
            else:
                os.mkdir(path)
            os.lchown(path, NOBODY, NOBODY)
"""


@pytest.mark.parametrize(
    "archive, plan, refused, why",
    [
        # sticky/share does not exist at the start: another account makes share/arch
        ("sticky/share/arch", [("sticky/share", None), ("sticky/share/arch", None)], "sticky/share", FOREIGN),
        # or puts its link to a folder of its choosing there
        ("sticky/share/arch", [("sticky/share", "kept")], "sticky/share", LINK),
        # the archive directory is there and fine; the month folder is another account's
        ("sticky", [("sticky/{month}", None)], "sticky/{month}", FOREIGN),
        ("sticky", [("sticky/{month}", "kept")], "sticky/{month}", LINK),
    ],
    ids=["made-meanwhile", "link-meanwhile", "month-folder-made-meanwhile", "month-folder-link-meanwhile"],
)  # fmt: skip
def test_an_archive_folder_another_account_makes_during_the_run_is_refused(folders, archive, plan, refused, why):
    plan = [(str(folders / path), target and str(folders / target)) for path, target in plan]
    cleaners = "PLAN = %r\nNOBODY = %d\n%s" % (plan, NOBODY, SWAPPING_CLEANERS)
    code, screen = run_clean(folders, "runs", archive, cleaners=cleaners)

    # as any archive that cannot be made: one error line, the run's status unchanged
    assert code == 0, screen[-4000:]
    month = datetime.datetime.now().strftime("%y-%m")
    folder = folders / refused.format(month=month)
    refusal = "Archive directory %s refused: folder %s %s" % (folders / archive, folder, why)
    line = "Failed to create archive file: " + refusal
    assert error_lines(screen) == [line], screen[-4000:]
    assert "Traceback" not in screen
    # nothing of the run's reached that account's folders, nor through its link
    assert [p for p in folders.joinpath("sticky").rglob("*") if not p.is_dir()] == []
    assert os.listdir(folders / "kept") == []
    assert os.listdir(folders / "runs")


@pytest.mark.parametrize("where", ["nobody", "group"])
def test_a_temporary_folder_another_account_controls_is_refused(folders, where):
    before = sorted(os.listdir(folders / where))
    code, screen = run_clean(folders, "runs", "archive", args=["-no_logdir"], TMPDIR=str(folders / where))

    assert code == 1, screen[-4000:]
    why = FOREIGN if where == "nobody" else GROUP
    line = "Temporary folder %s refused: folder %s %s" % (folders / where, folders / where, why)
    assert error_lines(screen) == [line], screen[-4000:]
    assert sorted(os.listdir(folders / where)) == before
