"""A stand-in for the bring-up proxy, as the run driver sees it: built with
seven keywords, entered (the worker server process "starts"), read through
its forwarded members, switched out of interactive mode, left. Reads give
none once the worker is gone, as the real proxy's do.
"""

from vantu.tidyrig.exceptions import BringupWorkerException

KEYWORDS = {
    "interactive",
    "orchestrator",
    "testbed_file",
    "bringup_log_level",
    "clean_config",
    "bringup_clean_config",
    "debug",
}


class BringUpDouble:
    instances = []
    # what the next proxy's orchestrator answers
    topology = None
    output = None
    usages = ["\n", "  ", "[-orch_opt X]"]
    helps = ["orchestrator help"]
    fail_enter = None
    fail_exit = None

    def __init__(self, *args, **kwargs):
        assert not args and set(kwargs) == KEYWORDS, kwargs
        self.kwargs = kwargs
        section = kwargs["bringup_clean_config"]
        if isinstance(section, dict):
            self.orchestrator_class = section.pop("class", None)
        self.events = []
        self.alive = False
        self._interactive = kwargs["interactive"]
        BringUpDouble.instances.append(self)

    def __enter__(self):
        self.events.append("enter")
        self.alive = True
        if self.fail_enter is not None:
            raise self.fail_enter
        return self

    def __exit__(self, *exc):
        self.events.append(("exit", exc, self._interactive))
        was_alive, self.alive = self.alive, False
        if was_alive and self.fail_exit is not None:
            raise self.fail_exit
        return False

    def _read(self, name, value):
        self.events.append(name)
        return value if self.alive else None

    @property
    def topology_config(self):
        return self._read("topology_config", self.topology)

    @property
    def output_clean_config(self):
        return self._read("output_clean_config", self.output)

    @property
    def cli_usage_details(self):
        return self._read("cli_usage_details", list(self.usages))

    @property
    def cli_help_details(self):
        return self._read("cli_help_details", list(self.helps))

    @property
    def interactive(self):
        return self._interactive

    @interactive.setter
    def interactive(self, value):
        self.events.append(("interactive", value))
        if not self.alive:
            return
        self._interactive = value


def install(monkeypatch, tm, **answers):
    BringUpDouble.instances = []
    for key, value in answers.items():
        monkeypatch.setattr(BringUpDouble, key, value)
    monkeypatch.setattr(tm, "BringUp", BringUpDouble, raising=False)
    return BringUpDouble


__all__ = ["BringUpDouble", "BringupWorkerException", "install"]
