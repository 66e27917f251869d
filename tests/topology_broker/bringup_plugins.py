"""Orchestrator and cleaner plug-ins for runs of the tool with a bring-up.

The orchestrator takes its behaviour from its section of the clean file:
`events` (a file that gets one line per step), `logical_testbed` (the file
of the logical testbed), `interactive`, and `launch` / `teardown` / `init`,
each "ok", "raise", "store" or "hang" (wait until a signal ends it; a
launch may also be "slow": it takes 1.5 s, or "swallow" / "finaliser": it
waits, noting "swallowing", in code that drops the error a signal raises
there, and then goes on; a teardown "command": it runs `sleep 1` and notes
its exit status). `note_port` notes the worker
server's port ("port N") when the launch begins; `linger` (seconds) makes the
worker process take that long to end once its serving is over.
"""

import asyncio
import multiprocessing.util
import os
import signal
import subprocess
import time

import vantu.tidyrig.topology_broker  # noqa: F401  (loads bases in its order)
from vantu.tidyrig.bases import BaseCleaner, BringUpWorkerBase


def note(path, text):
    if path:
        with open(path, "a") as f:
            f.write(text + "\n")


def dropping_errors(seconds):
    """Waits as code that drops every error does (an asyncio callback, say)."""
    try:
        time.sleep(seconds)
    except Exception:
        pass


class SlowFinaliser:
    """Waits in its finaliser, where Python reports an error and drops it
    (as in `Popen.__del__`)."""

    def __del__(self):
        time.sleep(30)


class ScriptedOrchestrator(BringUpWorkerBase):
    def __init__(self, *args, bringup_clean_config=None, **kwargs):
        section = dict(bringup_clean_config or {})
        self.events = section.get("events")
        note(self.events, "init %d" % os.getpid())
        mode = section.get("init", "ok")
        if mode == "raise":
            raise RuntimeError("constructor broke")
        if mode == "hang":
            time.sleep(120)
        if mode == "exit":
            # the worker dies before it can publish anything
            os._exit(3)
        if section.get("linger"):
            # run while the worker process ends, after its serving
            multiprocessing.util.Finalize(None, time.sleep, args=(float(section["linger"]),), exitpriority=1)
        if mode == "deaf":
            # a worker that SIGTERM does not end
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        logical = section.get("logical_testbed")
        if logical:
            kwargs["logical_testbed_file"] = logical
        super().__init__(*args, bringup_clean_config=bringup_clean_config, **kwargs)
        self.interactive = bool(section.get("interactive", False))
        self.launch_mode = section.get("launch", "ok")
        self.teardown_mode = section.get("teardown", "ok")
        self.output = section.get("output")
        self.help_details = section.get("help_details", "ok")
        self.note_port = section.get("note_port", False)

    def update_help(self):
        super().update_help()
        if self.help_details == "none":
            # the proxy cannot read a member whose value is none
            self.cli_help_details = None

    async def _launch_topology(self):
        note(self.events, "launch")
        if self.note_port:
            server = vantu.tidyrig.topology_broker.bringup_server_instance[0]
            note(self.events, "port %d" % server.server_address[1])
        if self.launch_mode == "slow":
            await asyncio.sleep(1.5)
        if self.launch_mode == "raise":
            raise RuntimeError("launch broke")
        if self.launch_mode == "store":
            self._store_exception(ValueError("stored by the plug-in"))
            return
        if self.launch_mode == "swallow":
            note(self.events, "swallowing")
            dropping_errors(30)
        if self.launch_mode == "finaliser":
            note(self.events, "swallowing")
            SlowFinaliser()
        if self.launch_mode == "hang":
            note(self.events, "hanging")
            await asyncio.sleep(120)
        self.testbed_config.update(
            {
                "testbed": {"name": "scripted"},
                "devices": {"vr-1": {"type": "router", "os": "ios"}},
                "topology": {"vr-1": {"interfaces": {"eth0": {"link": "L1", "type": "ethernet"}}}},
            }
        )
        self.dev_name_xref["vr-1"] = "uut"
        self._process_tb_config()
        if self.output:
            self.output_clean_config = self.output
        note(self.events, "launched")

    async def _tear_down_topology(self):
        note(self.events, "teardown")
        if self.teardown_mode == "raise":
            raise RuntimeError("teardown broke")
        if self.teardown_mode == "hang":
            await asyncio.sleep(120)
        if self.teardown_mode == "command":
            # a command of the teardown, as a plug-in runs them
            done = subprocess.run(["sleep", "1"])
            note(self.events, "teardown command %s" % done.returncode)


class NotAnOrchestrator:
    pass


def leave_processes():
    """Starts what a cleaner may leave running: a command, a fork that
    ignores SIGTERM and a daemon (double fork, a session of its own)."""
    subprocess.Popen(["sleep", "300"])
    if os.fork() == 0:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        time.sleep(300)
        os._exit(0)
    child = os.fork()
    if child == 0:
        os.setsid()
        if os.fork() == 0:
            os.execvp("sleep", ["sleep", "301"])
        os._exit(0)
    os.waitpid(child, 0)


class MarkCleaner(BaseCleaner):
    """Notes the device it cleans in the file named by `events`; with
    `leave`, starts processes it leaves running (then notes "left"); with
    `hang`, waits until a signal ends the run."""

    def clean(self, device):
        note(self.events, "clean %s" % device.name)
        if getattr(self, "leave", False):
            leave_processes()
            note(self.events, "left")
        if getattr(self, "hang", False):
            time.sleep(120)
        if getattr(self, "fail", False):
            raise RuntimeError("clean broke")


class OptionsOrchestrator(ScriptedOrchestrator):
    """A scripted orchestrator with an option of its own ("-flavour"), read from
    the command line after the base constructor, as plug-ins do; it notes
    the value ("flavour X")."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        from vantu.tidyrig.utils import ArgvQuotingParser, parse_cli_args

        parser = ArgvQuotingParser(add_help=False)
        parser.add_argument("-flavour")
        note(self.events, "flavour %s" % parse_cli_args(parser).get("flavour"))
