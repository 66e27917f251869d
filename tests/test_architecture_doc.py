"""docs/architecture.md: every file and folder the page names is in the tree:
a file of the step table under the folder its row gives, a path anywhere on
the page (the picture of the processes included) where it says, and a bare
file name elsewhere somewhere in the sources; and the RecursionError texts of
the depth guard are all quoted."""

import re
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
DOC = REPO / "docs" / "architecture.md"
SHORT = "tidyrig/"
LONG = "src/vantu/tidyrig/"
SOURCE = r"\.(?:cpp|hpp|py|md|cmake)"
ROOTS = ("tidyrig/", "src/", "platform/", "examples/", "tests/", "bench/", "docs/", "scripts/", "cmake/")
SOURCE_FOLDERS = ("src", "platform", "examples", "tests", "bench")


def full(path):
    return REPO / (LONG + path[len(SHORT) :] if path.startswith(SHORT) else path)


def split_page():
    """The page as (text outside fenced blocks, text inside them)."""
    parts = DOC.read_text().split("```")
    return "".join(parts[0::2]), "".join(parts[1::2])


def rows():
    for line in DOC.read_text().splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if line.startswith("| ") and len(cells) == 4 and re.match(r"\d+\.", cells[0]):
            yield cells


def folders(cell):
    return [full(name) for name in re.findall(r"`([^`]+/)`", cell)]


def test_every_file_of_the_step_table_exists():
    missing = []
    table = list(rows())
    assert len(table) >= 10
    for step, _, folder_cell, file_cell in table:
        places = folders(folder_cell) + folders(file_cell)
        for name in re.findall(r"`([^`/]+" + SOURCE + ")`", file_cell):
            if not any((place / name).exists() for place in places):
                missing.append("%s: %s" % (step, name))
    assert not missing


def named_paths():
    outside, inside = split_page()
    quoted = re.findall(r"`([^`\s]+)`", outside)
    drawn = re.findall(r"[\w./-]+/[\w.-]+" + SOURCE, inside)
    paths = [p for p in quoted + drawn if p.startswith(ROOTS) and (p.endswith("/") or re.search(SOURCE + "$", p))]
    return sorted(set(paths))


def test_the_page_names_paths_in_each_form():
    # the checks below see the page's paths: a file, a folder, the short form
    paths = named_paths()
    assert any(p.endswith("/") for p in paths) and any(p.startswith(SHORT) for p in paths)
    assert any(p.endswith(".hpp") for p in paths) and any(p.endswith(".py") for p in paths)


def test_every_named_path_exists():
    missing = [path for path in named_paths() if not full(path).exists()]
    assert not missing, "docs/architecture.md names paths that are not in the tree: %s" % missing


def bare_names():
    outside, _ = split_page()
    return sorted(set(re.findall(r"`([\w.-]+" + SOURCE + ")`", outside)))


def test_every_bare_file_name_is_a_source_file():
    missing = [name for name in bare_names() if not any(any((REPO / f).rglob(name)) for f in SOURCE_FOLDERS)]
    assert not missing, "docs/architecture.md names files that no source folder holds: %s" % missing


def test_the_page_leads_to_every_module():
    # a reader who meets a module in a traceback or a log line finds its folder here
    named = {full(path).resolve() for path in named_paths() if path.endswith("/")}
    modules = {entry.parent.resolve() for entry in (REPO / "src").rglob("module.cpp")}
    missing = sorted(str(folder.relative_to(REPO)) for folder in modules - named)
    assert not missing, "docs/architecture.md names no path into: %s" % missing


def depth_guard_texts():
    """The RecursionError texts the sources make: "maximum recursion depth
    exceeded" followed by the `where` of a guard, which starts " while "."""
    wheres = set()
    for source in (REPO / "src").rglob("*.cpp"):
        wheres.update(re.findall(r'"( while [^"]+)"', source.read_text()))
    return sorted("maximum recursion depth exceeded" + where for where in wheres)


def test_the_page_quotes_every_depth_guard_text():
    # a reader who meets one of them in a traceback finds what ended the walk
    texts = depth_guard_texts()
    assert "maximum recursion depth exceeded while merging testbed configurations" in texts
    page = DOC.read_text()
    missing = [text for text in texts if '"%s"' % text not in page]
    assert not missing, "docs/architecture.md does not quote: %s" % missing
