"""Deep and cyclic testbed data: the C++ walks of the merge, the masking of
the values their log lines and errors show and the copies of the content
transfer end in RecursionError, as Python code would, never in a crash of
the interpreter. Each shape runs in a child process, at the default
recursion limit and at one set far above what the C stack holds."""

from pathlib import Path

import pytest

# The child's start: this folder's `make_orchestrator`, the bases logger open
# to debug, the limit given (0: the default), and `deep(n, kind, leaf)`: `leaf`
# nested `n` levels deep in dicts, UserDicts or other mappings (under "x"), or
# in lists, frozensets or deques.
PRELUDE = """
import collections, logging, sys
sys.path.insert(0, {folder!r})
from conftest import load_bases, make_orchestrator

load_bases()  # sets its logger's level: opened to debug after
logging.getLogger("vantu.tidyrig.bases").setLevel(logging.DEBUG)
sys.setrecursionlimit(int(sys.argv[1]) or sys.getrecursionlimit())


def deep(n, kind=dict, leaf="v"):
    value = leaf
    for _ in range(n):
        value = kind([value]) if kind in (list, frozenset, collections.deque) else kind({{"x": value}})
    return value
"""

SHAPES = {
    "merge of two mappings holding themselves (a recursive YAML anchor)": """
import yaml
text = "devices: &d {R1: {x: *d}}"
make_orchestrator()._merge_testbed_configs(from_items=yaml.safe_load(text), to_items=yaml.safe_load(text))
""",
    "merge of two 20,000-deep nestings": """
make_orchestrator()._merge_testbed_configs(from_items=deep(20_000), to_items=deep(20_000))
""",
    "warning: a 100,000-deep list replaces a plain value": """
make_orchestrator()._merge_testbed_configs(from_items={"a": deep(100_000, list)}, to_items={"a": "old"})
""",
    # shallow enough for the masking's walk, too deep for the text's repr
    "warning: a 60,000-deep list replaces a plain value": """
make_orchestrator()._merge_testbed_configs(from_items={"a": deep(60_000, list)}, to_items={"a": "old"})
""",
    "error: a plain value faces a 100,000-deep dict": """
make_orchestrator()._merge_testbed_configs(from_items={"a": "new"}, to_items={"a": deep(100_000)})
""",
    "error: a plain value faces a 100,000-deep UserDict": """
to = {"a": deep(100_000, collections.UserDict)}
make_orchestrator()._merge_testbed_configs(from_items={"a": "new"}, to_items=to)
""",
    "warning: a 200,000-deep frozenset replaces a plain value": """
make_orchestrator()._merge_testbed_configs(from_items={"a": deep(200_000, frozenset)}, to_items={"a": "old"})
""",
    # shallow enough for the masking's walk, too deep for the text's repr
    # (deeper deques crash Python itself when they are freed)
    "warning: a 20,000-deep deque replaces a plain value": """
to = {"a": deep(20_000, collections.deque)}
make_orchestrator()._merge_testbed_configs(from_items={"a": "new"}, to_items=to)
""",
    "warning: a deque holding a 200,000-deep list replaces a plain value": """
to = {"a": collections.deque([deep(200_000, list)])}
make_orchestrator()._merge_testbed_configs(from_items={"a": "new"}, to_items=to)
""",
    "error: a mapping faces a deque holding a 200,000-deep list": """
to = {"a": collections.deque([deep(200_000, list)])}
make_orchestrator()._merge_testbed_configs(from_items={"a": {"x": 1}}, to_items=to)
""",
    "warning: a list holding a 100,000-deep UserDict replaces a plain value": """
to = {"a": [deep(100_000, collections.UserDict)]}
make_orchestrator()._merge_testbed_configs(from_items={"a": "new"}, to_items=to)
""",
    "debug line of the actual interfaces, one holding a 100,000-deep value": """
testbed = {
    "devices": {"V": {}},
    "topology": {"V": {"interfaces": {"A1": {"link": "L1", "type": "eth", "notes": deep(100_000)}}}},
}
logical = {
    "devices": {"R": {}},
    "topology": {"R": {"interfaces": {"I1": {"link": "L1", "type": "eth"}}}},
}
make_orchestrator(testbed=testbed, logical=logical, xref={"V": "R"})._process_tb_config()
""",
    "copy of a 100,000-deep logical interface into the actual testbed": """
logical = {"devices": {"R": {}}, "topology": {"R": {"interfaces": {"I1": {"x": deep(100_000, list)}}}}}
testbed = {"topology": {"V": {"interfaces": {"A1": {"alias": "I1"}}}}}
make_orchestrator(
    testbed=testbed, logical=logical, xref={"V": "R"}, intf_xref={"R": {"I1": "A1"}}
)._populate_enhanced_logical_testbed_config()
""",
}


@pytest.mark.parametrize("limit", [0, 1_000_000], ids=["default limit", "limit 10**6"])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_deep_or_cyclic_data_end_in_recursion_error(fresh, shape, limit):
    code = PRELUDE.format(folder=str(Path(__file__).parent)) + SHAPES[shape]
    proc = fresh(code, args=[str(limit)], check=False, timeout=120)
    # A negative status is the signal that ended the child (a stack overflow).
    assert proc.returncode > 0, (proc.returncode, proc.stderr[-2000:])
    assert "RecursionError: maximum recursion depth exceeded" in proc.stderr.splitlines()[-1], proc.stderr[-2000:]
