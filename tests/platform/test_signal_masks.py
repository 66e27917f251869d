"""Signals held for a moment (the stop signals while a worker is forked,
SIGPIPE while the screen is written) are let go on every way out, even when
a handler raises as the blocking call returns: Python runs the handlers of
signals already come there, after the mask has changed. A mask left blocked
is inherited by every process started after it, which then cannot be
stopped."""

import pytest

SCENARIO = """
import io, signal, sys
from vantu.tidyrig import process_tree, screen

real = signal.pthread_sigmask
def raising_as_it_returns(how, mask):
    previous = real(how, mask)
    if how == signal.SIG_BLOCK and mask:
        raise KeyboardInterrupt  # as a handler run at the call's return does
    return previous
if {raises}:
    signal.pthread_sigmask = raising_as_it_returns
signal.signal(signal.SIGPIPE, lambda signum, frame: None)  # the tool's guard has one
real(signal.SIG_BLOCK, {already})
before = real(signal.SIG_BLOCK, ())
inside = None
try:
    if {where!r} == "fork":
        with process_tree.stop_signals_held():
            inside = real(signal.SIG_BLOCK, ())
    else:
        stream = screen.ScreenStream(io.StringIO(), "<stdout>")
        stream.write("a line\\n")
        inside = stream.getvalue()
except KeyboardInterrupt:
    inside = "interrupted"
signal.pthread_sigmask = real
after = real(signal.SIG_BLOCK, ())
print(before == after, inside if isinstance(inside, str) else sorted(int(signum) for signum in inside))
"""

FORK_HELD = [1, 2, 15]


@pytest.mark.parametrize(
    "where, raises, already, printed",
    [
        ("fork", True, "()", "True interrupted"),
        ("screen", True, "()", "True interrupted"),
        # honest rows: the signals are held inside and let go after, and a
        # signal the caller had blocked stays so
        ("fork", False, "()", "True %s" % FORK_HELD),
        ("fork", False, "{signal.SIGTERM}", "True %s" % FORK_HELD),
        ("screen", False, "()", "True a line"),
        ("screen", False, "{signal.SIGPIPE}", "True a line"),
    ],
)
def test_held_signals_are_let_go(fresh, where, raises, already, printed):
    out = fresh(SCENARIO.format(where=where, raises=raises, already=already)).stdout.split("\n")[0]
    assert out == printed
