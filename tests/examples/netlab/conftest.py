"""The netlab example's modules and the orchestrator tests' fork helper on
the path of this folder's tests."""

import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
for folder in (REPO / "examples" / "netlab", REPO / "tests" / "bases"):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))
