"""The run archive file and the in-memory zip of the run-info directory."""

import datetime
import errno
import io
import logging
import os
import re
import socket
import subprocess
import zipfile

import pytest

from vantu.tidyrig import tidyrig_main

LOGGER = "vantu.tidyrig.tidyrig_main"
ARCHIVE_NAME = re.compile(r"^Tidyrig_\d{4}[A-Z][a-z]{2}\d{2}_\d{2}:\d{2}:\d{2}\.\d{6}\.zip$")


@pytest.fixture
def tree(make_driver):
    """A run-info directory with nested files, an empty subdirectory, a link
    to a file, a link that points nowhere is added by the tests that want
    one."""
    driver = make_driver()
    root = driver.runinfo_dir
    os.makedirs(os.path.join(root, "devices", "R1"))
    os.makedirs(os.path.join(root, "empty"))
    with open(os.path.join(root, "devices", "R1", "clean.log"), "w") as fh:
        fh.write("R1 clean passed\n")
    os.symlink(os.path.join(root, "Tidyrig.log"), os.path.join(root, "latest.log"))
    return driver


# the archive's entries of the tree
TREE_ENTRIES = {"Tidyrig.log", "latest.log", "devices/", "devices/R1/", "devices/R1/clean.log", "empty/"}


def read_zip(data_or_path):
    source = io.BytesIO(data_or_path) if isinstance(data_or_path, bytes) else data_or_path
    with zipfile.ZipFile(source) as zf:
        return {info.filename: (info, zf.read(info)) for info in zf.infolist()}


def test_archive_holds_directories_and_files_and_lands_in_month_folder(tree):
    path = tree.generate_archive_file()
    assert os.path.isabs(path)
    month = os.path.basename(os.path.dirname(path))
    assert os.path.dirname(os.path.dirname(path)) == tree.archive_dir
    assert re.fullmatch(r"\d{2}-\d{2}", month)
    assert ARCHIVE_NAME.match(os.path.basename(path))
    assert os.path.basename(path)[:-4] != os.path.basename(tree.runinfo_dir)
    entries = read_zip(path)
    assert set(entries) == TREE_ENTRIES
    assert entries["devices/R1/clean.log"][1] == b"R1 clean passed\n"
    assert entries["latest.log"][1] == b"clean started\n"  # a link counts as its file
    assert entries["Tidyrig.log"][0].compress_type == zipfile.ZIP_DEFLATED
    # Nothing but the archive is left in its folder (no temporary file).
    assert os.listdir(os.path.dirname(path)) == [os.path.basename(path)]


def test_archive_names_come_from_the_clock_at_archiving(tree, monkeypatch):
    readings = iter([datetime.datetime(2024, 1, 5, 13, 7, 9, 4211), datetime.datetime(2024, 2, 6, 1, 2, 3, 5)])
    formats = []

    def get_time(fmt=None):
        formats.append(fmt)
        now = next(readings)
        return now if fmt is None else now.strftime(fmt)

    monkeypatch.setattr(tidyrig_main, "get_time", get_time)
    path = tree.generate_archive_file()
    # the month first, then the time the archive is named after
    assert formats == ["%y-%m", None]
    assert path == os.path.join(tree.archive_dir, "24-01", "Tidyrig_2024Feb06_01:02:03.000005.zip")


ARCHIVED_AT = datetime.datetime(2024, 1, 5, 13, 7, 9, 999998)
OTHER_RUN_ARCHIVE = b"PK another run's archive \x00\xff"


def archive_name_at(microseconds, suffix=".zip"):
    when = ARCHIVED_AT + datetime.timedelta(microseconds=microseconds)
    return when.strftime(tidyrig_main.DEFAULT_DIR_FORMAT) + suffix


@pytest.mark.parametrize(
    "taken, takes",
    [
        # another run's archive: kept byte for byte, this one takes the next
        # microsecond's name (here in the next second)
        ([archive_name_at(0)], archive_name_at(1)),
        ([archive_name_at(0), archive_name_at(1), archive_name_at(2)], archive_name_at(3)),
        # another run archiving at this moment: its partial archive is left
        # alone, the name is free
        ([archive_name_at(0, ".zip.part")], archive_name_at(0)),
        ([archive_name_at(0, ".zip.part"), archive_name_at(0)], archive_name_at(1)),
    ],
    ids=["archive", "three-archives", "partial", "partial-and-archive"],
)
@pytest.mark.parametrize("hard_links", [True, False], ids=["hard-links", "no-hard-links"])
def test_an_archive_of_another_run_is_never_replaced(tree, monkeypatch, taken, takes, hard_links):
    monkeypatch.setattr(tidyrig_main, "get_time", lambda fmt=None: ARCHIVED_AT if fmt is None else "24-01")
    if not hard_links:
        # as on vfat or a network share
        def no_link(*args, **kwargs):
            raise PermissionError(errno.EPERM, "Operation not permitted")

        monkeypatch.setattr(os, "link", no_link)
    folder = os.path.join(tree.archive_dir, "24-01")
    os.makedirs(folder)
    for name in taken:
        with open(os.path.join(folder, name), "wb") as stream:
            stream.write(OTHER_RUN_ARCHIVE + name.encode())
    path = tree.generate_archive_file()
    assert path == os.path.join(folder, takes)
    assert set(read_zip(path)) == TREE_ENTRIES
    for name in taken:
        with open(os.path.join(folder, name), "rb") as stream:
            assert stream.read() == OTHER_RUN_ARCHIVE + name.encode()
    assert sorted(os.listdir(folder)) == sorted(taken + [takes])


def test_no_free_archive_name_fails_the_archive_only(tree, monkeypatch, caplog):
    monkeypatch.setattr(tidyrig_main, "get_time", lambda fmt=None: ARCHIVED_AT if fmt is None else "24-01")
    folder = os.path.join(tree.archive_dir, "24-01")
    os.makedirs(folder)
    for microseconds in range(1000):
        open(os.path.join(folder, archive_name_at(microseconds)), "wb").close()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert tree.generate_archive_file() is None
    first = os.path.join(folder, archive_name_at(0))
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Failed to create archive file: No free archive name: %s and the 999 names after it exist" % first
    ]
    assert len(os.listdir(folder)) == 1000
    assert all(os.path.getsize(os.path.join(folder, name)) == 0 for name in os.listdir(folder))


def test_archive_without_month_folder_and_relative_archive_dir(tree, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    tree.archive_dir = "rel/arch"
    tree.no_archive_subdir = True
    path = tree.generate_archive_file()
    assert os.path.dirname(path) == str(tmp_path / "rel" / "arch")


def test_two_archives_get_two_names(tree):
    assert tree.generate_archive_file() != tree.generate_archive_file()


@pytest.mark.parametrize(
    "members, archive, results",
    [
        ({"no_logdir": True}, False, False),
        ({"no_logdir": None}, True, True),
        ({"runinfo_dir": None}, False, False),
        ({"runinfo_dir": ""}, False, False),
        ({"archive_dir": None}, False, True),
        ({"archive_dir": ""}, False, True),
    ],
)
def test_nothing_to_pack(make_driver, members, archive, results):
    driver = make_driver(**members)
    assert (driver.generate_archive_file() is not None) is archive
    assert (driver.get_results_zipfile_content() is not None) is results


def test_missing_runinfo_directory(make_driver, tmp_path, caplog):
    driver = make_driver(runinfo_dir=str(tmp_path / "gone"))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert driver.generate_archive_file() is None
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Failed to create archive file: [Errno 2] No such file or directory: '%s'" % (tmp_path / "gone")
    ]
    assert read_zip(driver.get_results_zipfile_content()) == {}
    # No partial or temporary archive is left behind.
    assert not any(files for _, _, files in os.walk(driver.archive_dir))


def test_a_file_that_cannot_be_read_is_left_out_of_both_zips_with_one_warning(tree, monkeypatch, caplog):
    victim = os.path.join(tree.runinfo_dir, "devices", "R1", "clean.log")

    def open_refusing(path, *args, **kwargs):
        if path == victim:
            raise PermissionError(13, "Permission denied", path)
        return open(path, *args, **kwargs)

    monkeypatch.setattr(tidyrig_main, "open", open_refusing, raising=False)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        archived = read_zip(tree.generate_archive_file())
        packed = read_zip(tree.get_results_zipfile_content())
    assert set(archived) == TREE_ENTRIES - {"devices/R1/clean.log"}
    assert set(packed) == {"Tidyrig.log", "latest.log"}
    # told once, though both zips met it
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Not archived: devices/R1/clean.log cannot be read: Permission denied"
    ]
    assert [name for _, _, names in os.walk(tree.archive_dir) for name in names if not name.endswith(".zip")] == []


def failing_after(cls, name, victim):
    """`cls.name` that does its work, then raises an OSError naming `victim`
    when `victim(self)`: a close whose last write failed."""
    original = getattr(cls, name)

    def failing(self, *args, **kwargs):
        fail = victim(self) and not getattr(self, "_failed_once", False)
        result = original(self, *args, **kwargs)
        if fail:
            self._failed_once = True
            raise OSError(5, "Input/output error", "closing")
        return result

    return failing


@pytest.mark.parametrize(
    "cls, name, victim",
    [
        # the entry's close writes its tail
        (zipfile._ZipWriteFile, "close", lambda entry: entry._zinfo.filename == "devices/R1/clean.log"),
        # the archive's close writes its directory
        (zipfile.ZipFile, "close", lambda archive: str(archive.filename).endswith(".zip.part")),
    ],
    ids=["entry", "archive"],
)
def test_a_failed_close_fails_the_archive(tree, monkeypatch, caplog, cls, name, victim):
    monkeypatch.setattr(cls, name, failing_after(cls, name, victim))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert tree.generate_archive_file() is None
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Failed to create archive file: [Errno 5] Input/output error: 'closing'"
    ]
    assert not any(files for _, _, files in os.walk(tree.archive_dir))


def test_a_failed_close_while_an_error_passes_leaves_the_first_error(tree, monkeypatch, caplog):
    """The source file's read fails, and then the entry's close: the read's
    error is the one reported; no partial archive is left."""
    victim = os.path.join(tree.runinfo_dir, "devices", "R1", "clean.log")
    real_open = open

    class Unreadable:
        def __init__(self, path):
            self.stream = real_open(path, "rb")

        def read(self, size):
            raise PermissionError(13, "Permission denied", victim)

        def close(self):
            self.stream.close()

    def opening(path, *args, **kwargs):
        return Unreadable(path) if path == victim else real_open(path, *args, **kwargs)

    monkeypatch.setattr(tidyrig_main, "open", opening, raising=False)
    failing = failing_after(zipfile._ZipWriteFile, "close", lambda entry: entry._zinfo.filename.endswith("clean.log"))
    monkeypatch.setattr(zipfile._ZipWriteFile, "close", failing)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert tree.generate_archive_file() is None
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Failed to create archive file: [Errno 13] Permission denied: '%s'" % victim
    ]
    assert not any(files for _, _, files in os.walk(tree.archive_dir))


@pytest.fixture
def small_disk(tmp_path):
    """A 256 KiB tmpfs mounted for the test (root only), unmounted after."""
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    try:
        mounted = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount_point)],
            capture_output=True,
            text=True,
            timeout=30,
        )
    except OSError as error:
        pytest.skip("cannot mount a small tmpfs: %s" % error)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a small tmpfs: %s" % (mounted.stderr.strip() or mounted.returncode))
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], check=True, timeout=30)


def test_full_disk_is_an_error_line(tree, small_disk, caplog):
    """A full archive disk fails the archive only (none returned, no partial
    file left), with an error line."""
    with open(os.path.join(tree.runinfo_dir, "devices", "R1", "capture.bin"), "wb") as stream:
        stream.write(os.urandom(1024 * 1024))  # random: does not compress below the disk's size
    tree.archive_dir = str(small_disk)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert tree.generate_archive_file() is None
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [
        ("ERROR", "Failed to create archive file: [Errno 28] No space left on device")
    ]
    assert not any(files for _, _, files in os.walk(small_disk))


def test_interrupt_while_archiving_removes_the_partial_archive(tree, monkeypatch):
    original = zipfile.ZipInfo.from_file
    calls = []

    def interrupted(*args, **kwargs):
        calls.append(args)
        if len(calls) == 2:
            raise KeyboardInterrupt
        return original(*args, **kwargs)

    monkeypatch.setattr(zipfile.ZipInfo, "from_file", interrupted)
    with pytest.raises(KeyboardInterrupt):
        tree.generate_archive_file()
    assert not any(files for _, _, files in os.walk(tree.archive_dir))


def test_results_zip_holds_files_only_uncompressed_with_times(tree):
    data = tree.get_results_zipfile_content()
    entries = read_zip(data)
    assert set(entries) == {"Tidyrig.log", "latest.log", "devices/R1/clean.log"}
    info, content = entries["devices/R1/clean.log"]
    assert content == b"R1 clean passed\n"
    assert info.compress_type == zipfile.ZIP_STORED
    mtime = os.stat(os.path.join(tree.runinfo_dir, "devices", "R1", "clean.log")).st_mtime
    assert abs(datetime.datetime(*info.date_time).timestamp() - mtime) <= 2


def test_special_files_are_left_out_of_both_zips(tree, tmp_path):
    root = tree.runinfo_dir
    os.mkfifo(os.path.join(root, "a.fifo"))  # reading it would block for ever
    os.symlink("/dev/null", os.path.join(root, "null.dev"))
    sock = socket.socket(socket.AF_UNIX)
    # a socket path must be short: bind through a short link to the folder
    short = tmp_path / "s"
    os.symlink(root, short)
    sock.bind(str(short / "a.sock"))
    try:
        archived = set(read_zip(tree.generate_archive_file()))
        packed = set(read_zip(tree.get_results_zipfile_content()))
    finally:
        sock.close()
    for name in ("a.fifo", "null.dev", "a.sock"):
        assert name not in archived and name not in packed
    assert "devices/R1/clean.log" in archived and "devices/R1/clean.log" in packed


@pytest.mark.parametrize(
    "make, name, warnings",
    [
        (lambda root: os.symlink("/nonexistent/target", os.path.join(root, "dangling.log")), "dangling.log",
         ["Not archived: dangling.log is a link that leads nowhere"]),
        (lambda root: os.symlink("loop.log", os.path.join(root, "loop.log")), "loop.log",
         ["Not archived: loop.log is a link loop"]),
    ],
    ids=["dangling", "loop"],
)  # fmt: skip
def test_a_link_to_no_file_is_left_out_of_both_zips_with_one_warning(tree, caplog, make, name, warnings):
    make(tree.runinfo_dir)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        archived = read_zip(tree.generate_archive_file())
        packed = read_zip(tree.get_results_zipfile_content())
    assert set(archived) == TREE_ENTRIES
    assert set(packed) == {"Tidyrig.log", "latest.log", "devices/R1/clean.log"}
    # told once, though both zips met it
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == warnings


TOKEN = "s3cr3t-postback-token-0123456789"
VIEWER_TOKEN = "viewer-callback-token-abcdefgh"


def test_tokens_never_reach_the_zips_in_clear(make_driver):
    driver = make_driver(result_postback_token=TOKEN, watchpane_callback_token=VIEWER_TOKEN)
    piece = 1 << 20
    # One token right across the boundary between two pieces of the copy.
    content = b"x" * (piece - 10) + TOKEN.encode() + b" and " + VIEWER_TOKEN.encode() + b"\n"
    with open(os.path.join(driver.runinfo_dir, "big.log"), "wb") as fh:
        fh.write(content)
    expected = b"x" * (piece - 10) + b"****** and ******\n"
    # Many occurrences over several pieces, some back to back.
    line = b"a " + TOKEN.encode() + VIEWER_TOKEN.encode() + b" z\n"
    with open(os.path.join(driver.runinfo_dir, "many.log"), "wb") as fh:
        fh.write(line * 100000)
    for data in (driver.generate_archive_file(), driver.get_results_zipfile_content()):
        entries = read_zip(data)
        assert entries["big.log"][1] == expected
        assert entries["many.log"][1] == b"a ************ z\n" * 100000
        assert entries["Tidyrig.log"][1] == b"clean started\n"


def test_archive_name_rule_makes_the_archive_once(make_driver, monkeypatch):
    driver = make_driver()
    uploaded = []

    class Refused:
        ok = False
        url, status_code, reason = "http://127.0.0.1:9/upload", 503, "Service Unavailable"

    monkeypatch.setattr(tidyrig_main, "upload_via_rest", lambda path: uploaded.append(path) or Refused(), raising=False)
    driver.upload_results_to_resultra_if_required()
    first = driver.archive_name
    assert os.path.isfile(first)
    driver.upload_results_to_arkive()
    assert driver.archive_name == first
    assert uploaded == [first]
    assert len([f for _, _, files in os.walk(driver.archive_dir) for f in files]) == 1


@pytest.mark.parametrize(
    "shape",
    [list, lambda step: step[:2], lambda step: step + ([],)],
    ids=["list", "short", "long"],
)
def test_walk_steps_unpack_as_python_unpacks_them(tree, monkeypatch, shape):
    real = os.walk
    monkeypatch.setattr(os, "walk", lambda top, *a, **k: (shape(step) for step in real(top, *a, **k)))
    try:
        _path, _dirs, _files = shape(next(real(tree.runinfo_dir)))
        expected = None
    except ValueError as error:
        expected = str(error)
    if expected is None:
        names = set(read_zip(tree.get_results_zipfile_content()))
        assert names == {"Tidyrig.log", "latest.log", "devices/R1/clean.log"}
    else:
        with pytest.raises(ValueError) as raised:
            tree.get_results_zipfile_content()
        assert str(raised.value) == expected
