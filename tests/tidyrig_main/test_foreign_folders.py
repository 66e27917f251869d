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
import shutil
import stat
import struct
import tempfile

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


def run_clean(tmp_path, runinfo, archive, cleaners=CLEANERS, args=(), launcher=(), **env):
    lab = tmp_path / "lab"
    lab.mkdir()
    (lab / "lab_noop.py").write_text(cleaners)
    (lab / "testbed.yaml").write_text("testbed:\n  name: tb\ndevices:\n  A: {os: iosxe}\n")
    (lab / "clean.yaml").write_text("cleaners:\n  N:\n    class: lab_noop.Noop\n    devices: [A]\ndevices:\n  A: {}\n")
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-no_mail", *args]
    args += ["-runinfo_dir", str(tmp_path / runinfo), "-archive_dir", str(tmp_path / archive)]
    return run_clean_command(lab, args, launcher=launcher, VANTU_LOG_ARCHIVE_URL=None, **env)


def error_lines(screen):
    return [text.split("-ERROR: ", 1)[1] for text in screen.splitlines() if "-ERROR: " in text]


FOREIGN = "belongs to %s, not root" % owner(NOBODY)
OPEN = "is writable by every account and not sticky (owner %s)" % owner(0)
LINK = "is a link that belongs to %s, not root" % owner(NOBODY)
GROUP = "is writable by group %s and not sticky (owner %s)" % (group(NOBODY), owner(0))
# what every refusal line ends with
ROOT_ONLY = "give -runinfo_dir and -archive_dir a folder that only root can write"
ROOT_TMPDIR = "give TMPDIR a folder that only root can write"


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
    line = "%s %s refused: folder %s %s; %s" % (what, folders / refused, folders / folder, why, ROOT_ONLY)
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
    refusal = "Archive directory %s refused: folder %s %s; %s" % (folders / archive, folder, why, ROOT_ONLY)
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
    line = "Temporary folder %s refused: folder %s %s; %s" % (folders / where, folders / where, why, ROOT_TMPDIR)
    assert error_lines(screen) == [line], screen[-4000:]
    assert sorted(os.listdir(folders / where)) == before


def under_umask(mask):
    """A launcher that starts the run under the umask `mask`."""
    return ["sh", "-c", 'umask %03o; exec "$@"' % mask, "sh"]


def made_paths(*folders):
    return [folder for folder in folders] + [path for folder in folders for path in folder.rglob("*")]


@pytest.mark.parametrize(
    "mask, made_before",
    [(0o000, False), (0o000, True), (0o002, False), (0o022, False)],
    ids=["umask-0000", "umask-0000-folders-there", "umask-0002", "umask-0022"],
)  # fmt: skip
def test_a_root_run_under_any_umask_makes_nothing_every_account_may_write(folders, mask, made_before):
    # CI executors run every job under umask 0000; the group's bits follow the umask
    if made_before:
        for name in ("runs", "archive"):
            (folders / name).mkdir(mode=0o755)
    code, screen = run_clean(folders, "runs", "archive", launcher=under_umask(mask))

    assert code == 0, screen[-4000:]
    assert error_lines(screen) == [], screen[-4000:]
    (runinfo,) = (folders / "runs").iterdir()
    assert (runinfo / "tidyrig_report.yaml").is_file() and (runinfo / "env.txt").is_file()
    assert list((folders / "archive").rglob("*.zip"))
    made = made_paths(folders / "runs", folders / "archive")
    assert [str(path) for path in made if path.lstat().st_mode & stat.S_IWOTH] == []
    if mask & stat.S_IWGRP:
        assert [str(path) for path in made if path.lstat().st_mode & stat.S_IWGRP] == []
    else:
        assert stat.S_IMODE(runinfo.stat().st_mode) == 0o775


@pytest.mark.parametrize(
    "sudo_uid, owner_uid, mode, why",
    [
        # sudo from the account whose folder it is: root runs its code from there anyway
        ("65534", NOBODY, 0o755, None),
        # a CI job as root in a workspace of the runner's uid: no sudo, refused
        (None, NOBODY, 0o755, FOREIGN),
        # sudo from another account
        ("65533", NOBODY, 0o755, FOREIGN),
        ("65534junk", NOBODY, 0o755, FOREIGN),
        # nothing else is loosened: the sudo account's folder that another group may write
        ("65534", NOBODY, 0o775, "is writable by group %s and not sticky (owner %s)" % (group(65533), owner(NOBODY))),
    ],
    ids=["sudo-account", "no-sudo", "sudo-from-another-account", "sudo-uid-no-number", "sudo-account-group-open"],
)  # fmt: skip
def test_under_sudo_the_invoking_accounts_folders_count_as_roots(folders, sudo_uid, owner_uid, mode, why):
    home = folders / "home"
    home.mkdir()
    os.chown(home, owner_uid, 65533)
    os.chmod(home, mode)
    code, screen = run_clean(folders, "home/runs", "home/archive", SUDO_UID=sudo_uid)

    if why is None:
        assert code == 0, screen[-4000:]
        assert list((home / "archive").rglob("*.zip")) and os.listdir(home / "runs")
        return
    assert code == 1, screen[-4000:]
    line = "Run-info directory %s refused: folder %s %s; %s" % (home / "runs", home, why, ROOT_ONLY)
    assert error_lines(screen) == [line], screen[-4000:]
    assert os.listdir(home) == []


ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_GROUP, ACL_MASK, ACL_OTHER = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20
NO_ID = 0xFFFFFFFF


def set_acl(path, named, mask=0o7, default=False):
    """Gives `path` an access (or default) list with the named entries
    `named` [(tag, permissions, id)] beside its mode's own, as setfacl does."""
    mode = stat.S_IMODE(os.stat(path).st_mode)
    entries = [(ACL_USER_OBJ, mode >> 6 & 7, NO_ID), *[e for e in named if e[0] == ACL_USER]]
    entries += [(ACL_GROUP_OBJ, mode >> 3 & 7, NO_ID), *[e for e in named if e[0] == ACL_GROUP]]
    entries += [(ACL_MASK, mask, NO_ID), (ACL_OTHER, mode & 7, NO_ID)]
    data = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)
    os.setxattr(path, "system.posix_acl_default" if default else "system.posix_acl_access", data)


def acl_why(grantee):
    return "is writable by %s through its access list and not sticky (owner %s)" % (grantee, owner(0))


@pytest.mark.parametrize(
    "mode, named, mask, sudo_uid, why",
    [
        ((0o755), [(ACL_USER, 7, NOBODY)], 7, None, acl_why("user " + owner(NOBODY))),
        ((0o755), [(ACL_GROUP, 7, NOBODY)], 7, None, acl_why("group " + group(NOBODY))),
        # guard rows: a grant to read, a grant the mask takes away, a sticky
        # folder, the sudo account's own grant
        ((0o755), [(ACL_USER, 5, NOBODY)], 7, None, None),
        ((0o755), [(ACL_USER, 7, NOBODY)], 5, None, None),
        ((0o1755), [(ACL_GROUP, 7, NOBODY)], 7, None, None),
        ((0o755), [(ACL_USER, 7, NOBODY)], 7, "65534", None),
    ],
    ids=["user-grant", "group-grant", "read-grant", "masked-grant", "sticky", "sudo-accounts-grant"],
)  # fmt: skip
def test_a_write_grant_in_a_folders_access_list_counts_as_another_accounts(folders, mode, named, mask, sudo_uid, why):
    shared = folders / "shared"
    shared.mkdir()
    os.chmod(shared, mode)
    set_acl(shared, named, mask)
    code, screen = run_clean(folders, "shared/runs", "archive", SUDO_UID=sudo_uid)

    if why is None:
        assert code == 0, screen[-4000:]
        assert os.listdir(shared / "runs")
        return
    assert code == 1, screen[-4000:]
    line = "Run-info directory %s refused: folder %s %s; %s" % (shared / "runs", shared, why, ROOT_ONLY)
    assert error_lines(screen) == [line], screen[-4000:]
    assert os.listdir(shared) == []


def test_a_run_folder_that_inherits_a_write_grant_is_refused_before_use(folders):
    # the parent is root's alone; its default list hands a write grant to every folder made in it
    set_acl(folders / "kept", [(ACL_USER, 7, NOBODY)], default=True)
    code, screen = run_clean(folders, "kept/runs", "archive")

    assert code == 1, screen[-4000:]
    runs = folders / "kept" / "runs"
    line = "Run-info directory %s refused: folder %s %s; %s" % (runs, runs, acl_why("user " + owner(NOBODY)), ROOT_ONLY)
    assert error_lines(screen) == [line], screen[-4000:]
    assert os.listdir(runs) == []


@pytest.mark.parametrize("where", ["setgid-sticky-team", "var-tmp"])
def test_shared_folders_root_may_use(folders, where):
    if where == "var-tmp":
        base = tempfile.mkdtemp(dir="/var/tmp")
    else:
        base = str(folders / "team")
        os.mkdir(base)
        os.chown(base, 0, NOBODY)
        os.chmod(base, 0o3775)
    try:
        code, screen = run_clean(folders, os.path.join(base, "runs"), os.path.join(base, "archive"))
        assert code == 0, screen[-4000:]
        assert os.listdir(os.path.join(base, "runs"))
    finally:
        shutil.rmtree(base)


SETTINGS_REFUSED = "Settings file %r refused: %s; a run as root reads another account's settings only when " + (
    "VANTU_SETTINGS_FILE names them"
)


@pytest.mark.parametrize(
    "home_uid, file_uid, file_mode, named, sudo_uid, why",
    [
        # HOME in a shared sticky folder, another account's home
        (NOBODY, NOBODY, 0o644, False, None, "folder {home} " + FOREIGN),
        (0, NOBODY, 0o644, False, None, "it " + FOREIGN),
        (0, 0, 0o666, False, None, "it is writable by every account (owner %s)" % owner(0)),
        # guard rows: a file the user names is read as named; the sudo
        # account's own; root's own
        (NOBODY, NOBODY, 0o644, True, None, None),
        (NOBODY, NOBODY, 0o644, False, "65534", None),
        (0, 0, 0o644, False, None, None),
    ],
    ids=["another-accounts-home", "another-accounts-file", "file-every-account-writes", "named-by-the-user",
         "sudo-accounts-own", "roots-own"],
)  # fmt: skip
def test_as_root_the_default_settings_file_of_another_account_is_refused(
    folders, home_uid, file_uid, file_mode, named, sudo_uid, why
):
    home = folders / "sticky" / "home"
    (home / ".vantu").mkdir(parents=True)
    settings = home / ".vantu" / "settings.yaml"
    settings.write_text("smtp_port: 25\n")
    os.chmod(settings, file_mode)
    for path in (home, home / ".vantu"):
        os.chown(path, home_uid, home_uid)
    os.chown(settings, file_uid, file_uid)
    code, screen = run_clean(
        folders,
        "runs",
        "archive",
        HOME=str(home),
        SUDO_UID=sudo_uid,
        VANTU_SETTINGS_FILE=str(settings) if named else None,
    )

    if why is None:
        assert code == 0, screen[-4000:]
        assert error_lines(screen) == [], screen[-4000:]
        return
    assert code == 1, screen[-4000:]
    assert error_lines(screen) == [SETTINGS_REFUSED % (str(settings), why.format(home=home))], screen[-4000:]
    assert "Traceback" not in screen


ALICE, BOB, CAROL = 4242, 4243, 4245
# Private groups as umask-002 systems make them (alice, bob, carol), and
# beside them the groups that only look private.
ACCOUNTS = {"alice": (ALICE, ALICE), "bob": (BOB, BOB), "carol": (CAROL, CAROL)}
GROUPS = {
    "alice": (ALICE, ""),
    "bob": (BOB, ""),
    "carol": (CAROL, "alice"),  # carol's primary group, listing alice too
    "alicelisted": (4250, "alice"),  # alice's and nobody else's, by its list
    "aliceandbob": (4251, "alice,bob"),
    "team": (4300, "alice,bob"),
}


@pytest.fixture
def account_database(tmp_path):
    """A launcher that runs the tool with this machine's accounts and
    groups plus ACCOUNTS and GROUPS, in a mount namespace of its own."""
    passwd, group_file = tmp_path / "etc-passwd", tmp_path / "etc-group"
    with open("/etc/passwd") as real:
        lines = real.read().rstrip("\n").split("\n")
    lines += ["%s:x:%d:%d::/home/%s:/bin/sh" % (name, uid, gid, name) for name, (uid, gid) in ACCOUNTS.items()]
    passwd.write_text("\n".join(lines) + "\n")
    with open("/etc/group") as real:
        lines = real.read().rstrip("\n").split("\n")
    lines += ["%s:x:%d:%s" % (name, gid, members) for name, (gid, members) in GROUPS.items()]
    group_file.write_text("\n".join(lines) + "\n")
    script = 'mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group && shift 2 && exec "$@"'
    return ["unshare", "--mount", "sh", "-c", script, "sh", str(passwd), str(group_file)]


def group_open(gid):
    name = next(name for name, (number, _) in GROUPS.items() if number == gid)
    return "is writable by group %s (gid %d) and not sticky (owner alice (uid %d))" % (name, gid, ALICE)


@pytest.mark.parametrize(
    "where, sudo_uid, gid, why",
    [
        # a clone made under umask 002 by alice, run with sudo
        ("runs", str(ALICE), ALICE, None),
        ("runs", str(ALICE), 4250, None),
        ("settings", str(ALICE), ALICE, None),
        # nothing else is loosened
        ("runs", str(ALICE), 4300, group_open(4300)),
        ("runs", str(ALICE), 4251, group_open(4251)),
        ("runs", str(ALICE), CAROL, group_open(CAROL)),
        ("runs", str(BOB), ALICE, "belongs to alice (uid %d), not root" % ALICE),
        ("runs", None, ALICE, "belongs to alice (uid %d), not root" % ALICE),
        ("settings", str(ALICE), 4300, group_open(4300)),
    ],
    ids=["private-group", "private-group-listing-its-account", "settings-private-group", "team-group",
         "private-looking-group-with-a-second-member", "another-accounts-primary-group", "sudo-from-another-account",
         "no-sudo", "settings-team-group"],
)  # fmt: skip
def test_under_sudo_the_invoking_accounts_private_group_counts_as_its_own(
    folders, account_database, where, sudo_uid, gid, why
):
    home = folders / "home"
    (home / ".vantu").mkdir(parents=True)
    settings = home / ".vantu" / "settings.yaml"
    settings.write_text("smtp_port: 25\n")
    # the clone (run folders in it) or the settings folder made under umask 002
    shared = [home] if where == "runs" else [home / ".vantu", settings]
    for path in (home, home / ".vantu", settings):
        os.chown(path, ALICE, gid if path in shared else ALICE)
        os.chmod(path, 0o664 if path == settings else 0o775)
    runinfo, archive = ("home/runs", "home/archive") if where == "runs" else ("runs", "archive")
    code, screen = run_clean(
        folders, runinfo, archive, launcher=account_database, SUDO_UID=sudo_uid, VANTU_SETTINGS_FILE=None,
        HOME=str(home if where == "settings" else folders / "kept"),
    )  # fmt: skip

    if why is None:
        assert code == 0, screen[-4000:]
        assert error_lines(screen) == [], screen[-4000:]
        return
    assert code == 1, screen[-4000:]
    if where == "runs":
        line = "Run-info directory %s refused: folder %s %s; %s" % (home / "runs", home, why, ROOT_ONLY)
    else:
        line = SETTINGS_REFUSED % (str(settings), "folder %s %s" % (home / ".vantu", why))
    assert error_lines(screen) == [line], screen[-4000:]
