"""Slips in bring-up runs (real `vantu clean` runs with the test
orchestrator): words that only the orchestrator's option sets (its worker
set and a plug-in's own parser) take are not named, a typo is named once,
before the launch, and a logical device the actual testbed lacks is named
as one its cleaner does not clean."""

import pytest
from tool_runs import LOGICAL, assert_nothing_left, base_args, finish, kill_session, start, write_lab

NOT_RECOGNISED = "Options not recognised, passed through: "
TYPO_WARNING = NOT_RECOGNISED + "-bringup_log_levle debug"
# options of the orchestrator's worker set and of the plug-in's own parser
ORCHESTRATOR_WORDS = ["-orchestrator", "bringup_plugins.OptionsOrchestrator", "-interactive", "False"]
ORCHESTRATOR_WORDS += ["-topology_name", "lab", "-flavour", "mint"]


def warnings_of(output):
    return [line.split("-WARNING: ", 1)[1] for line in output.splitlines() if "-WARNING: " in line]


def lacking_a_logical_device(tmp_path):
    """A second logical device, asked for by the cleaner, that the
    orchestrator does not launch."""
    (tmp_path / "logical.yaml").write_text(LOGICAL.replace("devices:\n", "devices:\n  uut2: {logical: true}\n"))
    clean = tmp_path / "clean.yaml"
    clean.write_text(clean.read_text().replace("devices: [uut]", "devices: [uut, uut2]"))


@pytest.mark.parametrize(
    "extra, change, warnings",
    [
        (ORCHESTRATOR_WORDS + ["-bringup_log_levle", "debug"], None, [TYPO_WARNING]),
        # the value of a typo of a token option is not shown
        (
            ORCHESTRATOR_WORDS + ["-result_postback_tokn", "supersecret-token-123"],
            None,
            [NOT_RECOGNISED + "-result_postback_tokn ******"],
        ),
        ([], lacking_a_logical_device, ["Devices of cleaner Mark not found in the testbed, not cleaned: uut2"]),
    ],
    ids=["typo-beside-orchestrator-options", "token-typo", "actual-testbed-lacks-a-logical-device"],
)
def test_bringup_slips(tmp_path, extra, change, warnings):
    events = write_lab(tmp_path)
    if change:
        change(tmp_path)
    proc = start(tmp_path, base_args() + extra)
    try:
        status, out = finish(proc)
        assert status == 0, out[-4000:]
        assert warnings_of(out) == warnings, out[-4000:]
        lines = events.read_text().splitlines()
        assert lines[-3:] == ["launched", "clean vr-1", "teardown"], lines
        if "-flavour" in extra:
            assert "flavour mint" in lines  # the plug-in read its own option
        if warnings[0].startswith(NOT_RECOGNISED):
            assert out.index(warnings[0]) < out.index("Launching topology...")
        assert "supersecret" not in out
        assert_nothing_left(proc.pid)
    finally:
        kill_session(proc.pid)


# options of the proxy's and the orchestrator's base sets, a plug-in's own
# option and a typo
EARLY_WORDS = ["-logical_testbed_file", "logical.yaml", "-interactive", "False", "-topology_name", "lab"]
EARLY_WORDS += ["-tb_yaml_output_file_name", "out.yaml", "-skip_teardown", "-bringup_log_level", "debug"]
EARLY_WORDS += ["-flavour", "mint", "-bringup_log_levle", "debug"]


def replaced(words, old, new):
    return [new if word == old else word for word in words]


@pytest.mark.parametrize(
    "args, env",
    [
        pytest.param(replaced(base_args(), "clean.yaml", "nothere.yaml") + EARLY_WORDS, None, id="missing-clean-file"),
        pytest.param(base_args() + EARLY_WORDS, {"VANTU_CLEAN_MAX_PARALLEL": "abc"}, id="bad-setting"),
        pytest.param(base_args() + EARLY_WORDS + ["-orchestrator", "nosuch.Module"], None, id="no-such-orchestrator"),
        # the proxy's own parse refuses the level: the failure path's check
        # of the words still takes it
        pytest.param(replaced(base_args() + EARLY_WORDS, "debug", "loud"), None, id="bad-bringup-log-level"),
    ],
)
def test_bringup_run_failing_early_names_only_what_no_base_set_takes(tmp_path, args, env):
    write_lab(tmp_path)
    proc = start(tmp_path, args, env=env)
    try:
        status, out = finish(proc)
        assert status == 1, out[-4000:]
        typo = "-bringup_log_levle loud" if "loud" in args else "-bringup_log_levle debug"
        assert warnings_of(out) == [NOT_RECOGNISED + "-flavour mint " + typo], out[-4000:]
        assert_nothing_left(proc.pid)
    finally:
        kill_session(proc.pid)


@pytest.mark.parametrize(
    "extra, status, line",
    [
        # a boolean as YAML, JSON and CI variables spell it: told in one line
        (["-interactive", "false"], 1, "argument -interactive: invalid literal_eval value: 'false'"),
        (["-interactive", "no"], 1, "argument -interactive: invalid literal_eval value: 'no'"),
        (["-interactive", "off"], 1, "argument -interactive: invalid literal_eval value: 'off'"),
        # Python's spelling runs; the proxy's own slip stays one line
        (["-interactive", "False"], 0, None),
        (["-bringup_log_level", "verbose"], 1, "argument -bringup_log_level: invalid choice: 'verbose' "),
    ],
    ids=["false", "no", "off", "False", "log-level"],
)
def test_an_option_value_slip_is_one_line(tmp_path, extra, status, line):
    events = write_lab(tmp_path)
    proc = start(tmp_path, base_args() + extra)
    try:
        got, out = finish(proc)
        assert got == status, out[-4000:]
        lines = events.read_text().splitlines() if events.exists() else []
        if line is None:
            assert lines[-3:] == ["launched", "clean vr-1", "teardown"], lines
        else:
            (told,) = [text for text in out.splitlines() if text.startswith("argument -")]
            assert told.startswith(line), out[-4000:]
            assert "Traceback" not in out and "launch" not in lines, out[-4000:]
        assert_nothing_left(proc.pid)
    finally:
        kill_session(proc.pid)
