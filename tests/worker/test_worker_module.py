"""Loading the worker module, in a fresh interpreter each."""

import inspect

from vantu.tidyrig.worker import TidyrigSteps


def test_load_alone(fresh):
    out = fresh("""
        import logging, multiprocessing, sys
        imported = []
        sys.addaudithook(lambda event, args: event == "import" and imported.append(args[0]))
        import vantu.tidyrig.worker as w
        # the broker first: bases loads only after it
        assert imported.index("vantu.tidyrig.topology_broker") < imported.index("vantu.tidyrig.bases")
        import vantu.tidyrig.bases as bases, vantu.tidyrig.tidyrig_traceback as tt
        assert w.BaseCleaner is bases.BaseCleaner
        assert w.format_exception is tt.format_exception
        assert w.__tidyrig_infra__ is True
        assert not hasattr(w, "__all__")
        assert w.logger is logging.getLogger("vantu.tidyrig.worker")
        from vantu.trialkit import Steps
        assert w.TidyrigSteps.__bases__ == (Steps,)
        assert w.TidyrigWorker.__bases__ == (multiprocessing.get_context("fork").Process,)
        for cls in (w.TidyrigWorker, w.TidyrigSteps):
            assert cls.__module__ == "vantu.tidyrig.worker"
        print("ok")
    """)
    assert out.stdout.strip() == "ok"


def test_forks_whatever_the_default_start_method(fresh):
    # A class made in __main__ could not reach a spawned child; a forked one
    # also sees state set after the import.
    out = fresh("""
        import multiprocessing
        multiprocessing.set_start_method("spawn")
        import vantu.tidyrig.worker as w
        from vantu.tidyrig.bases import BaseCleaner
        from vantu.topology import Device
        state = []
        class Cleaner(BaseCleaner):
            def clean(self, device):
                device.clean["state"] = list(state)
        state.append("set in the parent")
        q = multiprocessing.Queue()
        p = w.TidyrigWorker(Cleaner(), Device("R1"), None, "l", q, 1)
        p.start()
        print(q.get(timeout=60))
        p.join()
        print(p.exitcode)
    """)
    assert out.stdout.splitlines() == ["('R1', None, {'state': ['set in the parent']})", "0"]


def test_start_signature():
    assert str(inspect.signature(TidyrigSteps.start)) == "(self, *args, file_=None, line=None, **kwargs)"
