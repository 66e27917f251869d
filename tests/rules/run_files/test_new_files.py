"""The run's own files are made exclusively, never through a link at their
name and never writable by every account, whatever the umask: the home's
`open_new_file`, the opener of the reporter's records, tried against what
another account could leave at a file's name."""

import os
import stat

import pytest

from vantu.tidyrig import reporter
from vantu.tidyrig._core import open_new_file


@pytest.fixture
def victim(tmp_path):
    """A file only root should write, with what it holds."""
    path = tmp_path / "victim"
    path.write_text("kept\n")
    os.chmod(path, 0o600)
    return path


def plant(path, victim, what):
    """Leaves `what` at `path`, where the run is about to make a file."""
    if what == "link":
        path.symlink_to(victim)
    elif what == "dangling-link":
        path.symlink_to(victim.parent / "missing")
    elif what == "hard-link":
        os.link(victim, path)
    elif what == "named-pipe":
        os.mkfifo(path)
    elif what == "file":
        path.write_text("there\n")


PLANTED = ["link", "dangling-link", "hard-link", "named-pipe", "file"]


@pytest.mark.parametrize("what", PLANTED)
def test_a_new_file_is_never_made_through_what_is_at_its_name(tmp_path, victim, what):
    path = tmp_path / "record"
    plant(path, victim, what)
    with pytest.raises(FileExistsError):
        open(path, "wb", opener=open_new_file)
    assert victim.read_text() == "kept\n"
    assert not (victim.parent / "missing").exists()


@pytest.mark.parametrize("what", PLANTED + ["nothing"])
def test_the_reporters_temporary_file_is_never_made_through_what_is_at_its_name(tmp_path, victim, what):
    path = tmp_path / "tidyrig_report.yaml"
    temporary = tmp_path / ("tidyrig_report.yaml.%d.tmp" % os.getpid())
    if what == "nothing":
        # its own temporary file, which the rename over a folder leaves: removed
        (path / "in-the-way").mkdir(parents=True)
        with pytest.raises(IsADirectoryError):
            reporter._write_yaml(str(path), {"result": "passed"})
        assert not os.path.lexists(temporary)
        assert os.listdir(path) == ["in-the-way"]
        return
    plant(temporary, victim, what)
    before = os.lstat(temporary)
    with pytest.raises(FileExistsError):
        reporter._write_yaml(str(path), {"result": "passed"})
    assert victim.read_text() == "kept\n"
    assert not path.exists()
    # the entry it did not make is left where it was
    after = os.lstat(temporary)
    assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode)


@pytest.mark.parametrize(
    "mask, mode", [(0o000, 0o664), (0o002, 0o664), (0o022, 0o644), (0o077, 0o600)], ids=lambda v: "%04o" % v
)
def test_a_new_file_is_never_writable_by_every_account_the_group_follows_the_umask(tmp_path, mask, mode):
    previous = os.umask(mask)
    try:
        with open(tmp_path / "record", "wb", opener=open_new_file) as stream:
            stream.write(b"made\n")
        reporter._write_yaml(str(tmp_path / "report.yaml"), {"result": "passed"})
    finally:
        os.umask(previous)
    assert (tmp_path / "record").read_bytes() == b"made\n"
    assert stat.S_IMODE((tmp_path / "record").stat().st_mode) == mode
    assert stat.S_IMODE((tmp_path / "report.yaml").stat().st_mode) == mode
