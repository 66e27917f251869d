"""Odd entries a cleaner leaves in the run-info directory, in real `vantu
clean` runs: a name that is not UTF-8 is archived under its escaped name, a
link to no file is left out, each with one warning; the archive and (with a
results token) the posted zip are made, and the run's status is its
devices'. Without a token the in-memory zip is not built at all: a large
file there costs the tool no memory."""

import glob
import io
import os
import subprocess
import sys
import zipfile

import pytest

RUN_TIMEOUT_SEC = 120
TOKEN = "odd-entries-token-0123456789"

CLEANERS = """
import os
from vantu.tidyrig.bases import BaseCleaner

class LeavesOddEntries(BaseCleaner):
    def clean(self, device, reporter):
        root = os.path.dirname(os.path.dirname(reporter.path))
        kind = os.environ["ODD_KIND"]
        if kind == "non-utf8-file":
            with open(os.path.join(root, os.fsdecode(b"dev\\xff.log")), "w") as stream:
                stream.write("saved under the device's own name\\n")
        elif kind == "non-utf8-folder":
            folder = os.path.join(root, os.fsdecode(b"cap\\xfe"))
            os.mkdir(folder)
            with open(os.path.join(folder, "a.log"), "w") as stream:
                stream.write("a capture\\n")
        elif kind == "backslash-and-byte-files":
            # a real backslash, and the byte 0xff that an escape shows so
            for name, text in [("dev\\\\xff.log", "backslash\\n"), (os.fsdecode(b"dev\\xff.log"), "byte\\n")]:
                with open(os.path.join(root, name), "w") as stream:
                    stream.write(text)
        elif kind == "backslash-and-byte-folders":
            for name in ["cap\\\\xfe", os.fsdecode(b"cap\\xfe")]:
                os.mkdir(os.path.join(root, name))
                with open(os.path.join(root, name, "a.log"), "w") as stream:
                    stream.write(os.fsencode(name).hex() + "\\n")
        elif kind == "dangling-link":
            os.symlink("/nonexistent/target", os.path.join(root, "latest.log"))
        elif kind == "link-loop":
            os.symlink("loop-b", os.path.join(root, "loop-a"))
            os.symlink("loop-a", os.path.join(root, "loop-b"))
        elif kind == "large-file":
            # sparse: no room on the disk, but every byte is read by a zip
            with open(os.path.join(root, "capture.bin"), "wb") as stream:
                stream.truncate(int(os.environ["LARGE_BYTES"]))
"""

# The console command in a child whose own children's peak memory it prints
# last (the tool is its only child).
MEASURED = """
import resource, subprocess, sys
code = subprocess.call([sys.executable, "-m", "vantu.cli"] + sys.argv[1:])
print("PEAK_KB %d" % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(code)
"""


def run_lab(tmp_path, kind, *extra, env_extra=()):
    (tmp_path / "lab_odd.py").write_text(CLEANERS)
    (tmp_path / "testbed.yaml").write_text("testbed:\n  name: tb\ndevices:\n  A: {os: iosxe}\n")
    (tmp_path / "clean.yaml").write_text(
        "cleaners:\n  C:\n    class: lab_odd.LeavesOddEntries\n    devices: [A]\ndevices:\n  A: {}\n"
    )
    env = dict(os.environ, ODD_KIND=kind, **dict(env_extra))
    env.pop("VANTU_LOG_ARCHIVE_URL", None)
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path)] + [os.path.abspath(p) for p in sys.path if p])
    command = [sys.executable, "-c", MEASURED, "clean", "-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml"]
    command += ["-runinfo_dir", "runs", "-archive_dir", "archive", "-no_mail", *extra]
    proc = subprocess.run(
        command,
        cwd=tmp_path,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        timeout=RUN_TIMEOUT_SEC,
    )
    return proc.returncode, proc.stdout.decode("utf-8", "backslashreplace")


def zip_names(source):
    with zipfile.ZipFile(source) as packed:
        names = packed.namelist()
    # no entry stands for two files
    assert len(names) == len(set(names)), names
    return set(names)


BASE = {"Tidyrig.log", "env.txt", "tidyrig_report.yaml", "clean_reports/001_A.yaml"}


@pytest.mark.parametrize(
    "kind, archived, warnings",
    [
        ("non-utf8-file", {"dev\\xff.log"}, ["Archived under an escaped name, as its name is not UTF-8: dev\\xff.log"]),
        ("non-utf8-folder", {"cap\\xfe/", "cap\\xfe/a.log"},
         ["Archived under an escaped name, as its name is not UTF-8: cap\\xfe"]),
        ("backslash-and-byte-files", {"dev\\x5cxff.log", "dev\\xff.log"},
         ["Archived under an escaped name, as a backslash in its name would read as an escape: dev\\x5cxff.log",
          "Archived under an escaped name, as its name is not UTF-8: dev\\xff.log"]),
        ("backslash-and-byte-folders", {"cap\\x5cxfe/", "cap\\x5cxfe/a.log", "cap\\xfe/", "cap\\xfe/a.log"},
         ["Archived under an escaped name, as a backslash in its name would read as an escape: cap\\x5cxfe",
          "Archived under an escaped name, as its name is not UTF-8: cap\\xfe"]),
        ("dangling-link", set(), ["Not archived: latest.log is a link that leads nowhere"]),
        ("link-loop", set(), ["Not archived: loop-a is a link loop", "Not archived: loop-b is a link loop"]),
    ],
)  # fmt: skip
@pytest.mark.parametrize("posted", [False, True], ids=["no-token", "token"])
def test_an_odd_entry_costs_the_run_nothing(tmp_path, service, kind, archived, warnings, posted):
    extra = ()
    if posted:
        svc = service((200, "ok"))
        extra = ("-result_postback_url", svc.url, "-result_postback_token", TOKEN, "-related_id", "J-1")
    code, screen = run_lab(tmp_path, kind, *extra)

    assert code == 0, screen[-4000:]
    assert "Failed to create archive file" not in screen
    told = [line.split("-WARNING: ", 1)[1] for line in screen.splitlines() if "-WARNING: " in line]
    assert told == warnings, screen[-4000:]
    (archive,) = glob.glob(str(tmp_path / "archive" / "*" / "*.zip"))
    names = zip_names(archive)
    assert BASE | archived <= names
    assert not {"latest.log", "loop-a", "loop-b"} & names
    assert "Duplicate name" not in screen
    with zipfile.ZipFile(archive) as packed:
        if kind == "backslash-and-byte-files":
            assert packed.read("dev\\x5cxff.log") == b"backslash\n"
            assert packed.read("dev\\xff.log") == b"byte\n"
        if kind == "backslash-and-byte-folders":
            assert packed.read("cap\\x5cxfe/a.log") == b"cap\\xfe".hex().encode() + b"\n"
            assert packed.read("cap\\xfe/a.log") == b"cap\xfe".hex().encode() + b"\n"
    if posted:
        (request,) = svc.requests
        posted_names = zip_names(io.BytesIO(svc.form()["archive"][1]))
        assert posted_names == {name for name in names if not name.endswith("/")}


LARGE_BYTES = 256 << 20


def peak_kb_of_a_run(folder, size):
    folder.mkdir()
    # Under the address sanitizer, freed memory waits in a quarantine (256 MB
    # by default) before it is reused or given back: kept small here, it
    # cannot pass for a file held.
    sanitizer = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))
    code, screen = run_lab(folder, "large-file", env_extra={"LARGE_BYTES": str(size), "ASAN_OPTIONS": sanitizer})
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
