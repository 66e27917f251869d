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
