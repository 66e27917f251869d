"""SIGTERM taken as Control-C, the process's one policy, through the signal
guard's public functions (the tool and the bring-up proxy both use them).
Signal dispositions are process-wide: each test runs in a fresh interpreter."""

import pytest


@pytest.mark.parametrize(
    "before, taken",
    [
        ("signal.SIG_DFL", True),
        ("signal.SIG_IGN", False),  # a tool started with SIGTERM ignored keeps it so
        ("lambda signum, frame: None", False),  # someone else's handler stays
    ],
)
def test_taken_only_from_its_default(fresh, before, taken):
    fresh(
        f"""
        import signal
        import vantu.tidyrig.signal_guard as sg
        previous = {before}
        signal.signal(signal.SIGTERM, previous)
        assert sg.take_sigterm() is {taken}
        assert (signal.getsignal(signal.SIGTERM) is previous) is not {taken}
        sg.give_back_sigterm()
        assert signal.getsignal(signal.SIGTERM) is (signal.SIG_DFL if {taken} else previous)
        """
    )


def test_a_child_forked_while_sigterm_is_taken_ends_by_it(fresh):
    # a plug-in's or a file server's fork keeps the tool's handler until it
    # sets its own: SIGTERM must end it as it would by default, not raise an
    # interrupt in it nor mark the tool's run as terminated
    fresh(
        """
        import multiprocessing, signal, time
        import vantu.tidyrig.signal_guard as sg
        def wait(started):
            started.set()
            time.sleep(30)
        assert sg.take_sigterm() and not sg.take_sigterm()
        context = multiprocessing.get_context("fork")
        started = context.Event()
        child = context.Process(target=wait, args=(started,))
        child.start()
        assert started.wait(10)
        child.terminate()
        child.join(10)
        assert child.exitcode == -signal.SIGTERM, child.exitcode
        assert sg.sigterm_heard() is False
        try:
            signal.raise_signal(signal.SIGTERM)
        except KeyboardInterrupt:
            pass
        assert sg.sigterm_heard() is True
        sg.give_back_sigterm()
        assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL and sg.sigterm_heard() is False
        """
    )
