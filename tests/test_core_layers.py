"""The core's two libraries keep their direction: the rules (src/rules/)
may include the machinery (src/core/), never the reverse, and neither
includes a module's headers; the lint runs the check. Tried on the tree and
on a small tree with one planted file."""

import importlib.util
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
SCRIPT = REPO / "scripts" / "check_core_layers.py"


def load_check():
    spec = importlib.util.spec_from_file_location("check_core_layers", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


check = load_check()

HEADERS = [
    "src/core/include/tidyrig/core.hpp",
    "src/core/include/tidyrig/core/calls.hpp",
    "src/core/home_api.hpp",
    "src/core/home/home.hpp",
    "src/rules/include/tidyrig/rules.hpp",
    "src/rules/include/tidyrig/rules/secrets/mask.hpp",
]


@pytest.mark.parametrize(
    "path, include, refused",
    [
        # the machinery reaching up to the rules, or into a module
        ("src/core/callable.cpp", "tidyrig/rules/secrets/mask.hpp", True),
        ("src/core/include/tidyrig/core/calls.hpp", "tidyrig/rules.hpp", True),
        ("src/core/home_api.hpp", "tidyrig/rules/secrets/mask.hpp", True),
        ("src/core/scope.cpp", "tidyrig_main.hpp", True),
        ("src/rules/secrets/mask.cpp", "names.hpp", True),
        ("src/rules/network/http_answers.cpp", "publishing/answers.hpp", True),
        # the rules on top of the machinery, each library its own headers
        ("src/rules/secrets/mask.cpp", "tidyrig/core/calls.hpp", False),
        ("src/rules/secrets/run_secrets.cpp", "home_api.hpp", False),
        ("src/rules/secrets/redact.cpp", "tidyrig/rules/secrets/mask.hpp", False),
        ("src/core/callable.cpp", "tidyrig/core/calls.hpp", False),
        ("src/core/callable.cpp", "home_api.hpp", False),
        # the home offers both
        ("src/core/home/module.cpp", "tidyrig/rules/secrets/mask.hpp", False),
        ("src/rules/home/masking_rules.cpp", "home.hpp", False),
    ],
)  # fmt: skip
def test_an_include_against_the_direction_is_refused(tmp_path, path, include, refused):
    for header in HEADERS:
        (tmp_path / header).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / header).write_text("#pragma once\n")
    (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / path).write_text('// a file\n#include <string>\n\n#include "%s"\n' % include)
    expected = [(path, include)] if refused else []
    assert check.violations(tmp_path) == expected


def test_the_tree_keeps_the_direction():
    assert check.violations(REPO) == []
