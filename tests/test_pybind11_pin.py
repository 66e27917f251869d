"""The build uses pybind11 internals (src/core/reference.md), so it is pinned to
the one pybind11 release it is tested with: the build requirement
(pyproject.toml) and the development environment that CI builds and tests in
(requirements-dev.txt) name the same exact release, and it is the one
installed where the tests run."""

import re
from importlib import metadata
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def test_one_exact_release_in_both_places_and_installed():
    [build] = re.findall(r'"pybind11([^"]*)"', (REPO / "pyproject.toml").read_text())
    [dev] = re.findall(r"^pybind11(\S*)", (REPO / "requirements-dev.txt").read_text(), re.M)
    assert re.fullmatch(r"==\d+\.\d+\.\d+", build), "pyproject.toml: pybind11%s is not one exact release" % build
    assert dev == build, "requirements-dev.txt pins pybind11%s, pyproject.toml pybind11%s" % (dev, build)
    installed = metadata.version("pybind11")
    assert installed == build[2:], "pybind11 %s installed, %s pinned: run scripts/setup-venv" % (installed, build[2:])
