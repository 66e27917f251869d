"""The framework's command ``vantu``, as far as this package needs it.

- ``vantu clean ...``: cleans (and brings up) a testbed; the tool's options
  are registered on the command's own parser, which is handed to
  ``vantu.tidyrig.tidyrig_main.main``. That parser's usage and help join the
  tool's one help, as every option set of a run does.
- ``vantu logs view ...``: the live log viewer (``vantu.logs.view``).
"""

import argparse
import logging
import os
import sys

__all__ = ["main", "tidyrig_main"]

USAGE = "usage: vantu {clean,logs view} ..."


def _log_to_screen():
    """The command logs to the screen at INFO level, as the framework's
    command line does before it runs a sub-command."""
    from vantu.log import managed_handlers

    root = logging.getLogger()
    if managed_handlers.screen not in root.handlers:
        root.addHandler(managed_handlers.screen)
    root.setLevel(logging.INFO)


def _join_the_help(parser):
    """Offers the parser's usage and help to the one help the tool prints
    (the help formatter's shared lists); its own usage line is dropped."""
    from vantu.log.utils import ExtendableFormatter

    usage = parser.format_usage()
    bracket = usage.find("[")
    if bracket != -1:
        ExtendableFormatter.usages.extend(["\n", " " * bracket, usage[bracket:].rstrip()])
    parser.usage = argparse.SUPPRESS
    text = parser.format_help()
    if text:
        ExtendableFormatter.helps.append(text)


def clean(argv):
    from vantu.tidyrig import tidyrig_main as tool
    from vantu.tidyrig.utils import ArgvQuotingParser

    _log_to_screen()

    # the sub-command is consumed: the tool reads the rest of the command line
    sys.argv = [sys.argv[0]] + list(argv)
    parser = ArgvQuotingParser(prog=os.path.basename(sys.argv[0]) + " clean", add_help=False)
    tool.add_parser_arguments(parser, commandline=True, legacy=True)
    _join_the_help(parser)
    return tool.main(parser=parser)


def logs(argv):
    if not argv or argv[0] != "view":
        print("usage: vantu logs view ...", file=sys.stderr)
        return 2
    from vantu.logs.view import main as view_main

    return view_main(list(argv[1:]))


COMMANDS = {"clean": clean, "logs": logs}


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if not argv or argv[0] not in COMMANDS:
        print(USAGE, file=sys.stderr)
        return 2
    status = COMMANDS[argv[0]](argv[1:])
    return 0 if status is None else status


def tidyrig_main():
    """The deprecated console command ``tidyrig``."""
    from vantu.tidyrig.tidyrig_main import main as tool_main

    return tool_main()


if __name__ == "__main__":
    sys.exit(main())
