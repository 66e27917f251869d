"""Odd entries a cleaner leaves in the run-info directory, in real `vantu
clean` runs: a name that is not UTF-8 is archived under its escaped name; a
link to no file, a file that cannot be read and the files of a folder that
cannot be listed are left out; a file dated before 1980 or after 2107 is
archived at the nearest time a zip holds; each with one warning for the
run. The archive and (with a results token) the posted zip are made, and
the run's status is its devices'. Without a token the in-memory zip is not
built at all: a large file there costs the tool no memory.

The runs cannot use root's right to read every file: as root, the tool runs
without it (as a non-root run would)."""

import glob
import io
import json
import os
import sys
import zipfile

import pytest
from driver_helpers import run_clean_command

TOKEN = "odd-entries-token-0123456789"

# Makes, in the run-info directory, the entries that ODD_ENTRIES lists in
# order: (what, name as hex bytes, value).
CLEANERS = """
import json, os
from vantu.tidyrig.bases import BaseCleaner


def make(path, what, value):
    if what == "file":
        with open(path, "w") as stream:
            stream.write(value)
    elif what == "folder":
        os.mkdir(path)
    elif what == "link":
        os.symlink(value, path)
    elif what == "sparse":
        # no room on the disk, but every byte is read by a zip
        with open(path, "wb") as stream:
            stream.truncate(value)
    elif what == "dated":
        os.utime(path, (value, value))
    elif what == "mode":
        os.chmod(path, value)


class LeavesOddEntries(BaseCleaner):
    def clean(self, device, reporter):
        root = os.path.dirname(os.path.dirname(reporter.path))
        for what, name, value in json.loads(os.environ["ODD_ENTRIES"]):
            make(os.path.join(root, os.fsdecode(bytes.fromhex(name))), what, value)
"""

# Starts the command after it (the tool, under the measuring wrapper) as
# this user without the right to read and search every file; prints the
# peak memory of its children last (the tool is its only child).
LAUNCHER = """
import ctypes, resource, subprocess, sys
PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH = 24, 1, 2
if __import__("os").geteuid() == 0:
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH):
        if libc.prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "cannot drop capability %d" % capability)
code = subprocess.call(sys.argv[1:])
print("PEAK_KB %d" % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(code)
"""

# 1970-01-01, the time of a clock that was never set, and a time in 2200
NEVER_SET = 0
IN_2200 = 7258118400
FIRST_ZIP_TIME = (1980, 1, 1, 0, 0, 0)
# (zip times are even seconds)
LAST_ZIP_TIME = (2107, 12, 31, 23, 59, 58)
DATED_TEXT = "Dated before 1980 or after 2107, so archived with the nearest time a zip can hold: "


def run_lab(tmp_path, entries, *extra, env_extra=()):
    (tmp_path / "lab_odd.py").write_text(CLEANERS)
    (tmp_path / "testbed.yaml").write_text("testbed:\n  name: tb\ndevices:\n  A: {os: iosxe}\n")
    (tmp_path / "clean.yaml").write_text(
        "cleaners:\n  C:\n    class: lab_odd.LeavesOddEntries\n    devices: [A]\ndevices:\n  A: {}\n"
    )
    listed = [(what, os.fsencode(name).hex(), value) for what, name, value in entries]
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-runinfo_dir", "runs"]
    args += ["-archive_dir", "archive", "-no_mail", *extra]
    return run_clean_command(
        tmp_path,
        args,
        launcher=[sys.executable, "-c", LAUNCHER],
        ODD_ENTRIES=json.dumps(listed),
        VANTU_LOG_ARCHIVE_URL=None,
        **dict(env_extra),
    )


def zip_entries(source):
    """name -> (content, or None for a folder; date and time)"""
    with zipfile.ZipFile(source) as packed:
        infos = packed.infolist()
        entries = {i.filename: (None if i.is_dir() else packed.read(i), i.date_time) for i in infos}
    # no entry stands for two files
    assert len(infos) == len(entries), [i.filename for i in infos]
    return entries


# what every run of the lab archives
BASE = {"Tidyrig.log", "env.txt", "tidyrig_report.yaml", "clean_reports/", "clean_reports/001_A.yaml"}
BASE |= {"testbed.static.yaml", "testbed.clean.yaml", "testbed.clean.extended.yaml"}
NOT_UTF8_FILE = os.fsdecode(b"dev\xff.log")
NOT_UTF8_FOLDER = os.fsdecode(b"cap\xfe")
BACKSLASH_FILE = "dev\\xff.log"
BACKSLASH_FOLDER = "cap\\xfe"
NOT_UTF8_TEXT = "Archived under an escaped name, as its name is not UTF-8: "
BACKSLASH_TEXT = "Archived under an escaped name, as a backslash in its name would read as an escape: "

# id, the entries the cleaner makes, what the archive holds of them (name ->
# content, None for a folder's own entry; or (content, date and time)), the
# warnings of the run
ROWS = [
    ("non-utf8-file", [("file", NOT_UTF8_FILE, "saved under the device's own name\n")],
     {"dev\\xff.log": b"saved under the device's own name\n"}, [NOT_UTF8_TEXT + "dev\\xff.log"]),
    ("non-utf8-folder", [("folder", NOT_UTF8_FOLDER, None), ("file", NOT_UTF8_FOLDER + "/a.log", "a capture\n")],
     {"cap\\xfe/": None, "cap\\xfe/a.log": b"a capture\n"}, [NOT_UTF8_TEXT + "cap\\xfe"]),
    ("backslash-and-byte-files", [("file", BACKSLASH_FILE, "backslash\n"), ("file", NOT_UTF8_FILE, "byte\n")],
     {"dev\\x5cxff.log": b"backslash\n", "dev\\xff.log": b"byte\n"},
     [BACKSLASH_TEXT + "dev\\x5cxff.log", NOT_UTF8_TEXT + "dev\\xff.log"]),
    ("backslash-and-byte-folders",
     [("folder", BACKSLASH_FOLDER, None), ("file", BACKSLASH_FOLDER + "/a.log", "backslash\n"),
      ("folder", NOT_UTF8_FOLDER, None), ("file", NOT_UTF8_FOLDER + "/a.log", "byte\n")],
     {"cap\\x5cxfe/": None, "cap\\x5cxfe/a.log": b"backslash\n", "cap\\xfe/": None, "cap\\xfe/a.log": b"byte\n"},
     [BACKSLASH_TEXT + "cap\\x5cxfe", NOT_UTF8_TEXT + "cap\\xfe"]),
    ("dangling-link", [("link", "latest.log", "/nonexistent/target")], {},
     ["Not archived: latest.log is a link that leads nowhere"]),
    ("link-loop", [("link", "loop-a", "loop-b"), ("link", "loop-b", "loop-a")], {},
     ["Not archived: loop-a is a link loop", "Not archived: loop-b is a link loop"]),
    # a router without a clock, copies that keep their time, store files
    ("dated-before-1980", [("file", "router.cfg", "hostname r1\n"), ("dated", "router.cfg", NEVER_SET)],
     {"router.cfg": (b"hostname r1\n", FIRST_ZIP_TIME)}, [DATED_TEXT + "router.cfg"]),
    ("dated-after-2107",
     [("folder", "later", None), ("file", "later/a.log", "a\n"), ("file", "later/b.log", "b\n"),
      ("dated", "later/a.log", IN_2200), ("dated", "later/b.log", IN_2200), ("dated", "later", IN_2200)],
     {"later/": (None, LAST_ZIP_TIME), "later/a.log": (b"a\n", LAST_ZIP_TIME),
      "later/b.log": (b"b\n", LAST_ZIP_TIME)},
     [DATED_TEXT + "later and 2 more"]),
    # a cleaner's file only its own account may read, a folder it may list
    ("unreadable-file", [("file", "secret.key", "key\n"), ("mode", "secret.key", 0), ("file", "beside.log", "b\n")],
     {"beside.log": b"b\n"}, ["Not archived: secret.key cannot be read: Permission denied"]),
    ("unlistable-folder",
     [("folder", "private", None), ("file", "private/a.log", "a\n"), ("mode", "private", 0),
      ("folder", "public", None), ("file", "public/b.log", "b\n")],
     {"private/": None, "public/": None, "public/b.log": b"b\n"},
     ["Not archived: the files in private, as the folder cannot be listed: Permission denied"]),
]  # fmt: skip


@pytest.mark.parametrize("entries, archived, warnings", [row[1:] for row in ROWS], ids=[row[0] for row in ROWS])
@pytest.mark.parametrize("posted", [False, True], ids=["no-token", "token"])
def test_an_odd_entry_costs_the_run_nothing(tmp_path, service, entries, archived, warnings, posted):
    extra = ()
    if posted:
        svc = service((200, "ok"))
        extra = ("-result_postback_url", svc.url, "-result_postback_token", TOKEN, "-related_id", "J-1")
    code, screen = run_lab(tmp_path, entries, *extra)

    assert code == 0, screen[-4000:]
    assert "Failed to create archive file" not in screen
    told = [line.split("-WARNING: ", 1)[1] for line in screen.splitlines() if "-WARNING: " in line]
    assert told == warnings, screen[-4000:]
    (archive,) = glob.glob(str(tmp_path / "archive" / "*" / "*.zip"))
    found = zip_entries(archive)
    assert BASE <= set(found)
    made = {name: found[name][0] for name in set(found) - BASE}
    assert made == {name: value[0] if isinstance(value, tuple) else value for name, value in archived.items()}
    dated = {name: value[1] for name, value in archived.items() if isinstance(value, tuple)}
    assert {name: found[name][1] for name in dated} == dated
    if posted:
        (request,) = svc.requests
        posted_entries = zip_entries(io.BytesIO(svc.form()["archive"][1]))
        # the task log has grown since the archive was made
        assert posted_entries.pop("Tidyrig.log")
        assert posted_entries == {n: e for n, e in found.items() if not n.endswith("/") and n != "Tidyrig.log"}


LARGE_BYTES = 256 << 20


def peak_kb_of_a_run(folder, size):
    folder.mkdir()
    # Under the address sanitizer, freed memory waits in a quarantine (256 MB
    # by default) before it is reused or given back: kept small here, it
    # cannot pass for a file held.
    sanitizer = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))
    code, screen = run_lab(folder, [("sparse", "capture.bin", size)], env_extra={"ASAN_OPTIONS": sanitizer})
    assert code == 0, screen[-4000:]
    return int(screen.rsplit("PEAK_KB ", 1)[1].split()[0])


def test_without_a_token_a_large_file_is_not_held_in_memory(tmp_path):
    # against the same run with an empty file: the tool's own size differs
    # between builds (a sanitizer's is many times larger)
    growth_kb = peak_kb_of_a_run(tmp_path / "large", LARGE_BYTES) - peak_kb_of_a_run(tmp_path / "empty", 0)

    assert growth_kb * 1024 < LARGE_BYTES // 4, growth_kb
    (archive,) = glob.glob(str(tmp_path / "large" / "archive" / "*" / "*.zip"))
    with zipfile.ZipFile(archive) as packed:
        assert packed.getinfo("capture.bin").file_size == LARGE_BYTES
