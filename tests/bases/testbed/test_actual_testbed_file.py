"""The actual-testbed file: which name is written, and that the file is
replaced as a whole (dumped beside the target, then renamed over it)."""

import os
import stat
import types

import pytest
import yaml

TESTBED = {"testbed": {"name": "topo"}, "devices": {"vm1": {"alias": "R1", "auto_bringup": True}}}


@pytest.fixture
def no_pause(bases, monkeypatch):
    """Replaces the module's `time` so the one-second pause is recorded, not
    slept; `pauses` gets one entry per pause, made by `on_pause`."""
    pauses = []
    state = types.SimpleNamespace(pauses=pauses, on_pause=lambda: None)

    def sleep(seconds):
        pauses.append(seconds)
        state.on_pause()

    monkeypatch.setattr(bases, "time", types.SimpleNamespace(sleep=sleep))
    return state


@pytest.mark.parametrize(
    "explicit, jobkit, taskid, expected",
    [
        ("out.yaml", True, 7, "out.yaml"),
        (None, True, 7, "run/testbed_7.actual.yaml"),
        (None, True, None, "run/testbed.actual.yaml"),
        (None, True, "", "run/testbed.actual.yaml"),
        (None, False, 7, None),
        ("", False, None, None),
    ],
)
def test_file_name(make, no_pause, tmp_path, monkeypatch, explicit, jobkit, taskid, expected):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "run").mkdir()
    orch = make(testbed=TESTBED, tb_yaml_output_file_name=explicit, jobkit=jobkit, taskid=taskid, runinfo_dir="run")
    assert orch._write_final_actual_tb_yaml_file() is None
    written = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file())
    assert written == ([] if expected is None else [expected])
    if expected:
        assert yaml.safe_load((tmp_path / expected).read_text()) == TESTBED
        assert no_pause.pauses == [1]


def test_empty_testbed_writes_nothing(make, no_pause, tmp_path):
    target = tmp_path / "out.yaml"
    orch = make(testbed={}, tb_yaml_output_file_name=str(target), jobkit=True, taskid=1, runinfo_dir=str(tmp_path))
    orch._write_final_actual_tb_yaml_file()
    assert list(tmp_path.iterdir()) == [] and no_pause.pauses == []


def test_existing_file_stays_whole_until_the_new_one_replaces_it(make, no_pause, tmp_path):
    target = tmp_path / "testbed.actual.yaml"
    target.write_text("old: content\n")
    os.chmod(target, 0o640)
    seen = []
    no_pause.on_pause = lambda: seen.append((target.read_text(), sorted(p.name for p in tmp_path.iterdir())))
    make(testbed=TESTBED, tb_yaml_output_file_name=str(target))._write_final_actual_tb_yaml_file()
    # during the pause the target still holds the old content; the new one is
    # being written beside it
    assert seen[0][0] == "old: content\n"
    assert len(seen[0][1]) == 2
    assert [p.name for p in tmp_path.iterdir()] == ["testbed.actual.yaml"]
    assert yaml.safe_load(target.read_text()) == TESTBED
    assert stat.S_IMODE(target.stat().st_mode) == 0o640


def test_failed_dump_leaves_the_old_file_and_no_temporary_file(make, no_pause, tmp_path):
    target = tmp_path / "out.yaml"
    target.write_text("old: content\n")
    orch = make(testbed={"devices": {"vm1": object()}}, tb_yaml_output_file_name=str(target))
    with pytest.raises(yaml.representer.RepresenterError):
        orch._write_final_actual_tb_yaml_file()
    assert [p.name for p in tmp_path.iterdir()] == ["out.yaml"]
    assert target.read_text() == "old: content\n"


def break_close(monkeypatch):
    """The file written into cannot be closed (it is, then the close fails)."""
    real = os.fdopen

    class Unclosable:
        def __init__(self, stream):
            self.stream = stream

        def close(self):
            self.stream.close()
            raise OSError("close broke")

        def __getattr__(self, name):
            return getattr(self.stream, name)

    monkeypatch.setattr(os, "fdopen", lambda *args, **kwargs: Unclosable(real(*args, **kwargs)))
    return OSError


def break_removal(monkeypatch):
    """The temporary file cannot be removed, for another cause than the file
    system's (which the removal passes over)."""

    def unlink(path):
        raise RuntimeError("unlink broke")

    monkeypatch.setattr(os, "unlink", unlink)
    return RuntimeError


@pytest.mark.parametrize("breaks", [break_close, break_removal])
def test_failed_dump_wins_over_a_failed_cleanup(make, no_pause, tmp_path, monkeypatch, unraisable, breaks):
    orch = make(testbed={"devices": {"vm1": object()}}, tb_yaml_output_file_name=str(tmp_path / "out.yaml"))
    reported = breaks(monkeypatch)
    with pytest.raises(yaml.representer.RepresenterError):
        orch._write_final_actual_tb_yaml_file()
    assert [type(error) for error in unraisable] == [reported]


@pytest.mark.parametrize(
    "umask, existing, expected",
    [
        # the merged credentials are never writable by every account
        (0o022, None, 0o644),
        (0o002, None, 0o664),
        (0o077, None, 0o600),
        (0o000, None, 0o664),
        # guard row: a rerun replaces the file and keeps the mode its user gave it
        (0o000, 0o640, 0o640),
    ],
)  # fmt: skip
def test_the_file_gets_the_run_files_permissions_or_keeps_its_own(make, no_pause, tmp_path, umask, existing, expected):
    target = tmp_path / "new.yaml"
    if existing is not None:
        target.write_text("old: content\n")
        os.chmod(target, existing)
    old_mask = os.umask(umask)
    try:
        make(testbed=TESTBED, tb_yaml_output_file_name=str(target))._write_final_actual_tb_yaml_file()
    finally:
        os.umask(old_mask)
    assert yaml.safe_load(target.read_text()) == TESTBED
    assert stat.S_IMODE(target.stat().st_mode) == expected


def test_missing_folder_raises(make, no_pause, tmp_path):
    orch = make(testbed=TESTBED, tb_yaml_output_file_name=str(tmp_path / "missing" / "out.yaml"))
    with pytest.raises(FileNotFoundError):
        orch._write_final_actual_tb_yaml_file()
