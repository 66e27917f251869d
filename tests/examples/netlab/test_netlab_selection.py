"""The README's netlab command with -clean_devices naming a logical device:
the whole topology comes up and goes, and only that device is cleaned (real
runs of the tool on a copy of the example)."""

import re

import pytest
from netlab_helpers import SKIP_REASON, copy_example, namespaces, remove_namespaces, start_tool

pytestmark = pytest.mark.skipif(SKIP_REASON is not None, reason=SKIP_REASON or "")

RUN_TIMEOUT_SEC = 120
README_ARGS = ["clean", "-testbed_file", "testbed.yaml", "-logical_testbed_file", "logical.yaml"]
README_ARGS += ["-clean_file", "clean.yaml", "-interactive", "False", "-no_mail", "-no_logdir"]


@pytest.mark.parametrize(
    "extra, cleaned",
    [
        (["-clean_devices", "R1"], ["R1"]),
        (["-clean_devices", "R1 R3"], ["R1", "R3"]),
        ([], ["R1", "R2", "R3"]),
    ],
    ids=["one", "two", "all"],
)
def test_clean_devices_names_logical_devices(tmp_path, extra, cleaned):
    copy_example(tmp_path / "netlab")
    proc, output = start_tool(tmp_path / "netlab", README_ARGS + extra, settling_sec=0)
    tags = set()
    try:
        status = proc.wait(RUN_TIMEOUT_SEC)
        text = output.read_text()
        tags = set(re.findall(r"\(run (nl[0-9a-f]{8})\)", text))
        assert status == 0, text[-4000:]
        (tag,) = tags
        finished = re.findall(r"Finished cleaning device '%s-(R\d)'" % tag, text)
        assert sorted(finished) == cleaned, text[-4000:]
        assert "Removed 3 network namespace(s)" in text and namespaces(tag) == []
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
        for tag in tags:
            remove_namespaces(tag)
