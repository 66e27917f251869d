"""Checks the direction of the core's two libraries: the rules
(src/rules/) may include the machinery (src/core/), never the reverse, and
neither includes a module's headers. The home module offers both, and its
sources (src/core/home/, src/rules/home/) are left out. Prints each include out of place; exits 1 when
there is one."""

import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
MACHINERY = "src/core"
RULES = "src/rules"
HOMES = ("src/core/home", "src/rules/home")


def own_headers(root, folder):
    """The include strings a library's files may use for its own headers:
    those under its include/ folder, and the bare names of its internal
    ones."""
    base = root / folder
    names = {str(p.relative_to(base / "include")) for p in (base / "include").rglob("*.hpp")}
    names |= {p.name for p in base.glob("*.hpp")}
    return names


def sources(root, folder):
    base = root / folder
    return [p for p in sorted(base.rglob("*")) if p.suffix in (".cpp", ".hpp")]


def violations(root):
    """(file, include) pairs out of place, paths relative to `root`."""
    root = Path(root)
    machinery = own_headers(root, MACHINERY)
    allowed = {MACHINERY: machinery, RULES: machinery | own_headers(root, RULES)}
    found = []
    for folder, may_include in allowed.items():
        for path in sources(root, folder):
            if any((root / home) in path.parents for home in HOMES):
                continue
            for name in INCLUDE.findall(path.read_text(errors="replace")):
                if name not in may_include:
                    found.append((str(path.relative_to(root)), name))
    return found


def main():
    root = Path(__file__).resolve().parent.parent
    found = violations(root)
    for path, name in found:
        print(
            '%s: includes "%s": the machinery (%s/) includes only its own headers, the rules (%s/) only theirs '
            "and the machinery's" % (path, name, MACHINERY, RULES),
            file=sys.stderr,
        )
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
