"""docs/architecture.md: every file its table names is in the tree, under the
folder its row gives."""

import re
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
DOC = REPO / "docs" / "architecture.md"
SHORT = "tidyrig/"
LONG = "src/vantu/tidyrig/"


def rows():
    for line in DOC.read_text().splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if line.startswith("| ") and len(cells) == 4 and re.match(r"\d+\.", cells[0]):
            yield cells


def folders(cell):
    found = []
    for name in re.findall(r"`([^`]+/)`", cell):
        found.append(REPO / (LONG + name[len(SHORT) :] if name.startswith(SHORT) else name))
    return found


def test_every_named_file_exists():
    missing = []
    table = list(rows())
    assert len(table) >= 10
    for step, _, folder_cell, file_cell in table:
        places = folders(folder_cell) + folders(file_cell)
        for name in re.findall(r"`([^`/]+\.(?:cpp|py))`", file_cell):
            if not any((place / name).exists() for place in places):
                missing.append("%s: %s" % (step, name))
        for path in re.findall(r"`((?:tidyrig|examples|platform)/[^`]+\.(?:cpp|py))`", file_cell):
            full = REPO / (LONG + path[len(SHORT) :] if path.startswith(SHORT) else path)
            if not full.exists():
                missing.append("%s: %s" % (step, path))
    assert not missing
