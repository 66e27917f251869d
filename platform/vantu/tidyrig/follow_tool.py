"""Runs a program that does not outlive the tool that started it (Linux):

    python -m vantu.tidyrig.follow_tool TOOL_PID PROGRAM [ARGUMENT...]

(the tool runs its ``main`` through ``-c`` with the import path set to its
own package, so that files of the working directory shadow nothing)

started by the tool, asks the system for SIGTERM when the tool dies (a kill
that leaves it no last word included), then becomes PROGRAM: the same
process, and the request holds across the exec. A tool that has died
already is not followed: PROGRAM is not run, and the status is 1.

The tool starts its live viewer so because code run in the child between
the fork and the exec (a ``preexec_fn``) is unsafe once the tool has
threads: here the request is made by a program of its own, after the exec.
"""

import os
import sys

from vantu.tidyrig import process_tree

__tidyrig_infra__ = True


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    tool, program = int(argv[0]), argv[1:]
    if not process_tree.follow_parent(tool):
        return 1
    os.execv(program[0], program)


if __name__ == "__main__":
    sys.exit(main())
