"""An orchestrator module whose import takes long: the tool is still
constructing its bring-up proxy while it loads. Notes "importing" in the
file `events` of the working directory first."""

import time

with open("events", "a") as f:
    f.write("importing\n")
time.sleep(60)

from bringup_plugins import ScriptedOrchestrator as SlowOrchestrator  # noqa: E402, F401
