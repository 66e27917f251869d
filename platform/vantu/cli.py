"""The framework's command ``vantu``, as far as this package needs it.

- ``vantu clean ...``: cleans (and brings up) a testbed; the tool's options
  are registered on the command's own parser, which is handed to
  ``vantu.tidyrig.tidyrig_main.main``. That parser's usage and help join the
  tool's one help, as every option set of a run does.
- ``vantu logs view ...``: the live log viewer (``vantu.logs.view``).

``vantu --help`` (and a bare ``vantu``) list the commands, each with one line
on what it does.
"""

import argparse
import logging
import sys

__all__ = ["main", "tidyrig_main"]

#: what each command does, in one line (the listing of ``vantu --help``)
CLEAN_HELP = "bring up a topology and/or clean a testbed's devices"
LOGS_HELP = "a run's logs: 'logs view' serves them over HTTP"
VIEW_HELP = "serve a run's log directory over HTTP (the live log viewer)"


def _command_parser(parser_class=argparse.ArgumentParser, **kwargs):
    """Makes a sub-command's parser; a command may name its own parser class."""
    return parser_class(**kwargs)


def _parsers():
    """The command's parser, and the sub-parsers of ``clean`` and ``logs``.

    The ``clean`` sub-parser is the tool's kind of parser, without a help
    option: the tool registers its options on it and reads the command line
    itself (``vantu clean -help`` prints the tool's help)."""
    from vantu.logs import view
    from vantu.tidyrig.utils import ArgvQuotingParser

    parser = argparse.ArgumentParser(
        description="The framework's command line.",
        epilog="'%(prog)s <command> --help' shows a command's own help.",
    )
    commands = parser.add_subparsers(
        title="commands", dest="command", metavar="<command>", parser_class=_command_parser
    )
    clean = commands.add_parser("clean", parser_class=ArgvQuotingParser, add_help=False, help=CLEAN_HELP)
    logs = commands.add_parser("logs", help=LOGS_HELP, description="A run's logs.")
    logs_commands = logs.add_subparsers(title="commands", dest="logs_command", metavar="<command>")
    view.add_arguments(logs_commands.add_parser("view", help=VIEW_HELP, description=view.DESCRIPTION))
    return parser, clean, logs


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


def clean(parser, argv):
    from vantu.tidyrig import tidyrig_main as tool

    _log_to_screen()

    # the sub-command is consumed: the tool reads the rest of the command line
    sys.argv = [sys.argv[0]] + list(argv)
    tool.add_parser_arguments(parser, commandline=True, legacy=True)
    _join_the_help(parser)
    return tool.main(parser=parser)


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    parser, clean_parser, logs_parser = _parsers()
    if argv[:1] == ["clean"]:
        # the tool reads the command line itself, passing unknown words
        # through: the command's parser does not parse it
        status = clean(clean_parser, argv[1:])
        return 0 if status is None else status
    args = parser.parse_args(argv)
    # a command without its sub-command did nothing: the listing, and no
    # success (the status of a command-line error)
    if args.command is None:
        parser.print_help(sys.stderr)
        return 2
    if args.logs_command is None:
        logs_parser.print_help(sys.stderr)
        return 2
    from vantu.logs import view

    return view.serve(args)


def tidyrig_main():
    """The deprecated console command ``tidyrig``."""
    from vantu.tidyrig.tidyrig_main import main as tool_main

    return tool_main()


if __name__ == "__main__":
    sys.exit(main())
