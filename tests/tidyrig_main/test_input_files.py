"""Inputs that are not files, through real `vantu clean` runs: a testbed,
clean or settings file that is a named pipe, a device or a directory is
refused in one error line naming it, exit status 1, before it is read or
copied (a pipe held the run without a word, /dev/zero filled the disk
through the copy); /dev/null reads as an empty file and a link to a regular
file as that file. A file that is not UTF-8 text or not YAML is told in
the same one line, by its byte or its line and column, never its text."""

import os
import stat
import zipfile

import pytest
from driver_helpers import run_clean_command

RUN_TIMEOUT_SEC = 60

NOOP = """
from vantu.tidyrig.bases import BaseCleaner


class Noop(BaseCleaner):
    def clean(self, device):
        pass
"""
TESTBED = "testbed:\n  name: tb\ndevices:\n  A: {os: iosxe}\n  B: {os: nxos}\n"
CLEAN = "cleaners:\n  Noop:\n    class: lab_noop.Noop\n    devices: [A, B]\ndevices: {A: {}, B: {}}\n"
SETTINGS = "smtp_port: 2525\n"

# each input: its option (none: the settings file's variable), the regular
# file a link points to, and how its error line names it
INPUTS = {
    "testbed": ("-testbed_file", TESTBED, "Testbed file {path!r}: "),
    "clean": ("-clean_file", CLEAN, "Clean file {path!r}: "),
    "settings": (None, SETTINGS, "Settings file {path!r} (VANTU_SETTINGS_FILE): "),
}


@pytest.fixture
def lab(tmp_path):
    (tmp_path / "lab_noop.py").write_text(NOOP)
    (tmp_path / "testbed.yaml").write_text(TESTBED)
    (tmp_path / "clean.yaml").write_text(CLEAN)
    (tmp_path / "settings.yaml").write_text(SETTINGS)
    (tmp_path / "target.yaml").write_text("")
    return tmp_path


def make_input(lab, kind, content):
    """The path of an input of this kind; `content` is the regular file's a
    link points to."""
    path = lab / "input.yaml"
    if kind == "named-pipe":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()
    elif kind == "link":
        (lab / "target.yaml").write_text(content)
        path.symlink_to(lab / "target.yaml")
    else:
        return "/dev/" + kind
    return str(path)


def run_clean(lab, which, path):
    """`vantu clean` on the lab with `which` input at `path`; returns the
    exit status and the output. A run still going after the time limit is
    ended with its whole process group."""
    option = INPUTS[which][0]
    files = {"-testbed_file": "testbed.yaml", "-clean_file": "clean.yaml"}
    if option:
        files[option] = path
    settings = path if which == "settings" else str(lab / "settings.yaml")
    # no VANTU_ variable of this shell's but the settings file's
    env_values = {name: None for name in os.environ if name.startswith("VANTU_")}
    env_values["VANTU_SETTINGS_FILE"] = settings
    args = [word for pair in files.items() for word in pair]
    args += ["-runinfo_dir", "runs", "-archive_dir", "runs/archive", "-no_mail"]
    return run_clean_command(lab, args, timeout=RUN_TIMEOUT_SEC, **env_values)


def copies(lab):
    """The inputs the run copied into its run-info directory, by name, with
    their sizes."""
    (run,) = (lab / "runs").glob("Tidyrig_*")
    return {p.name: p.stat().st_size for p in run.glob("testbed.*.yaml") if p.name != "testbed.clean.extended.yaml"}


REFUSED = [
    pytest.param(which, kind, problem, id="%s-%s" % (which, kind))
    for which in INPUTS
    for kind, problem in [
        ("named-pipe", "cannot be read: it is a named pipe, not a regular file"),
        ("zero", "cannot be read: it is a character device, not a regular file"),
        # the settings file's own text for a directory stays as it was
        (
            "directory",
            "cannot be read: Is a directory"
            if which == "settings"
            else "cannot be read: it is a directory, not a regular file",
        ),
    ]
]


@pytest.mark.parametrize("which, kind, problem", REFUSED)
def test_input_that_is_no_file_is_refused_in_one_line(lab, which, kind, problem):
    path = make_input(lab, kind, None)
    status, output = run_clean(lab, which, path)
    assert status == 1, output[-4000:]
    errors = [text.split("-ERROR: ", 1)[1] for text in output.splitlines() if "-ERROR: " in text]
    assert errors == [INPUTS[which][2].format(path=path) + problem], output[-4000:]
    assert "Traceback" not in output, output[-4000:]
    # refused before any input was read or copied
    assert copies(lab) == {}


@pytest.mark.parametrize("which", list(INPUTS))
def test_input_from_a_link_to_a_regular_file_is_that_file(lab, which):
    path = make_input(lab, "link", INPUTS[which][1])
    status, output = run_clean(lab, which, path)
    assert status == 0, output[-4000:]
    assert "Clean of device A passed" in output and "Clean of device B passed" in output, output[-4000:]
    assert copies(lab) == {"testbed.static.yaml": len(TESTBED), "testbed.clean.yaml": len(CLEAN)}


@pytest.mark.parametrize("which", list(INPUTS))
def test_null_device_reads_as_an_empty_file(lab, which):
    status, output = run_clean(lab, which, "/dev/null")
    assert status == 0, output[-4000:]
    assert "-ERROR: " not in output, output[-4000:]
    expected = {"testbed.static.yaml": len(TESTBED), "testbed.clean.yaml": len(CLEAN)}
    if which != "settings":
        expected["testbed.%s.yaml" % ("static" if which == "testbed" else "clean")] = 0
    else:
        assert "Clean of device A passed" in output and "Clean of device B passed" in output, output[-4000:]
    assert copies(lab) == expected


@pytest.mark.parametrize(
    "testbed_mode, clean_mode, archive_mode",
    [
        # a testbed holding device passwords, readable by its owner alone
        (0o600, 0o644, 0o600),
        (0o644, 0o640, 0o640),
        # guard row: inputs every account may read
        (0o644, 0o644, 0o644),
    ],
    ids=["owner-only-testbed", "group-only-clean-file", "readable-inputs"],
)  # fmt: skip
def test_copies_keep_their_sources_bits_archive_and_dump_the_least_readable(
    lab, testbed_mode, clean_mode, archive_mode
):
    os.chmod(lab / "testbed.yaml", testbed_mode)
    os.chmod(lab / "clean.yaml", clean_mode)
    code, screen = run_clean_command(
        lab,
        ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-no_mail"]
        + ["-runinfo_dir", "runs", "-archive_dir", "archive"],
        launcher=["sh", "-c", 'umask 022; exec "$@"', "sh"],
        VANTU_SETTINGS_FILE=str(lab / "settings.yaml"),
    )

    assert code == 0, screen[-4000:]
    (run,) = (lab / "runs").glob("Tidyrig_*")
    modes = {name: stat.S_IMODE((run / name).stat().st_mode) for name in ("testbed.static.yaml", "testbed.clean.yaml")}
    assert modes == {"testbed.static.yaml": testbed_mode, "testbed.clean.yaml": clean_mode}
    (archive,) = (lab / "archive").rglob("*.zip")
    assert stat.S_IMODE(archive.stat().st_mode) == archive_mode
    # the extended dump holds both files' values; the task log neither
    assert stat.S_IMODE((run / "testbed.clean.extended.yaml").stat().st_mode) == archive_mode
    assert stat.S_IMODE((run / "Tidyrig.log").stat().st_mode) == 0o644


def write_input(lab, which, data):
    """The input `which` of the lab holding `data` (bytes); its path."""
    path = lab / "input.yaml"
    path.write_bytes(data)
    return str(path)


def error_lines(output):
    return [text.split("-ERROR: ", 1)[1] for text in output.splitlines() if "-ERROR: " in text]


# a first line added to each input: no input reads the key
NOTE = "secret_note: %s\n"


@pytest.mark.parametrize("which", list(INPUTS))
@pytest.mark.parametrize(
    "data, problem",
    [
        # a pasted smart quote, saved as cp1252
        (NOTE.encode() % "it\x92s".encode("latin-1"), "not UTF-8 text (byte 0x92 at offset 15)"),
        # PowerShell's `>`: UTF-16 with a byte-order mark
        ("utf-16", "not UTF-8 text (byte 0xff at offset 0)"),
        # guard row: UTF-8 with a byte-order mark and non-ASCII text runs
        ("utf-8-sig", None),
    ],
    ids=["cp1252", "utf-16-bom", "utf-8-bom"],
)
def test_input_not_utf8_is_told_in_one_line(lab, which, data, problem):
    text = NOTE % "caf\u00e9 \u2013 \u00fcber" + INPUTS[which][1]
    if isinstance(data, str):
        data = text.encode(data)
    else:
        data += INPUTS[which][1].encode()
    path = write_input(lab, which, data)
    status, output = run_clean(lab, which, path)
    if problem is None:
        assert status == 0, output[-4000:]
        assert "Clean of device A passed" in output and "Clean of device B passed" in output, output[-4000:]
        return
    assert status == 1, output[-4000:]
    assert error_lines(output) == [INPUTS[which][2].format(path=path) + problem], output[-4000:]
    assert "Traceback" not in output, output[-4000:]


SECRET = "xK9Lq2vT"


@pytest.mark.parametrize("which", list(INPUTS))
@pytest.mark.parametrize(
    "value, problem",
    [
        # a generated password left unquoted
        ("@" + SECRET, "found character '@' that cannot start any token (line 1, column 14)"),
        ("%" + SECRET, "found character '%' that cannot start any token (line 1, column 14)"),
        ("`" + SECRET, "found character '`' that cannot start any token (line 1, column 14)"),
        # read as an alias, a tag, a tag handle: their names are the password
        ("*" + SECRET, "found undefined alias (line 1, column 14)"),
        ("!" + SECRET, "could not determine a constructor for the tag (line 1, column 14)"),
        ("!%s!x y" % SECRET, "found undefined tag handle (line 1, column 14)"),
        # guard row: a slip on a plain line keeps its line number
        ("iosxe: 17", "mapping values are not allowed here (line 1, column 19)"),
    ],
    ids=["at", "percent", "backtick", "alias", "tag", "tag-handle", "plain-line"],
)
def test_yaml_slip_is_told_in_one_line_without_the_text(lab, which, value, problem):
    path = write_input(lab, which, (NOTE % value + INPUTS[which][1]).encode())
    status, output = run_clean(lab, which, path)
    assert status == 1, output[-4000:]
    assert error_lines(output) == [INPUTS[which][2].format(path=path) + "not valid YAML: " + problem], output[-4000:]
    assert "Traceback" not in output, output[-4000:]
    # nowhere but in the copies of the inputs, kept as given
    (run,) = (lab / "runs").glob("Tidyrig_*")
    (archive,) = (lab / "runs" / "archive").rglob("*.zip")
    with zipfile.ZipFile(archive) as members:
        records = [members.read(name) for name in members.namelist() if not name.endswith(tuple(copies(lab)))]
    assert records
    for record in [output.encode(), (run / "Tidyrig.log").read_bytes(), *records]:
        assert SECRET.encode() not in record


BRINGUP = """
import vantu.tidyrig.topology_broker as broker
from vantu.tidyrig.bases import BringUpWorkerBase

broker.PRE_TEARDOWN_SETTLING_TIME_SEC = 0


class Orchestrator(BringUpWorkerBase):
    pass
"""


@pytest.mark.parametrize(
    "data, problem",
    [
        (NOTE.encode() % (b"@" + SECRET.encode()), "not valid YAML: found character '@' that cannot start any token"),
        (NOTE.encode() % (b"*" + SECRET.encode()), "not valid YAML: found undefined alias"),
        (NOTE.encode() % b"it\x92s", "not UTF-8 text (byte 0x92 at offset 15)"),
    ],
    ids=["at", "alias", "cp1252"],
)
def test_logical_testbed_slip_is_told_without_the_text(lab, data, problem):
    # read by the orchestrator, in the worker server process
    (lab / "lab_bringup.py").write_text(BRINGUP)
    (lab / "clean.yaml").write_text("bringup:\n  lab:\n    class: lab_bringup.Orchestrator\n" + CLEAN)
    path = write_input(lab, "logical", data + TESTBED.encode())
    # the lab itself brings up and cleans
    status, output = run_clean(lab, "clean", str(lab / "clean.yaml"))
    assert status == 0, output[-4000:]
    status, output = run_clean_command(
        lab,
        ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-logical_testbed_file", path, "-no_mail"]
        + ["-runinfo_dir", "runs2", "-archive_dir", "runs2/archive"],
        timeout=RUN_TIMEOUT_SEC,
        VANTU_SETTINGS_FILE=str(lab / "settings.yaml"),
    )
    assert status == 1, output[-4000:]
    assert "Logical testbed file %r: %s" % (path, problem) in output, output[-4000:]
    (run,) = (lab / "runs2").glob("Tidyrig_*")
    for record in [output, (run / "Tidyrig.log").read_text()]:
        assert SECRET not in record and "it\x92s" not in record
