"""Orchestrator and cleaner plug-ins for runs of the tool with a bring-up.

The orchestrator takes its behaviour from its section of the clean file:
`events` (a file that gets one line per step), `logical_testbed` (the file
of the logical testbed), `interactive`, and `launch` / `teardown` / `init`,
each "ok", "raise", "store" or "hang" (wait until a signal ends it; a
launch may also be "slow": it takes 1.5 s, or "swallow" / "finaliser": it
waits, noting "swallowing", in code that drops the error a signal raises
there, and then goes on; a teardown "command": it runs `sleep 1` and notes
its exit status). `note_port` notes the worker server's port ("port N")
when the launch begins; `device_extra` (a mapping) is laid into the
launched device, `odd_value` gives it a value XML-RPC cannot carry and
`launch_error` is the text a raising launch raises; `output_reference`
(a testbed path) hands back a device setting that refers to it; `linger`
(seconds) makes the worker process take that long to end once its serving
is over; `mini_clean` names a cleaner class the launch asks the post-launch
mini-clean to run on its device (given `events` and, with `mini_hang`,
`hang`). `pool` runs a process pool in the launch (`run_pool`), then notes
"pool done". `helpers` makes the launch start a command and a daemon in a
session of its own (noting "helper N" for each); `helpers_ended` has the
teardown end them."""

import asyncio
import concurrent.futures
import multiprocessing
import multiprocessing.util
import os
import pickle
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
        self.mini_clean = section.get("mini_clean")
        self.mini_hang = section.get("mini_hang", False)
        self.device_extra = section.get("device_extra") or {}
        self.odd_value = section.get("odd_value", False)
        self.launch_error = section.get("launch_error", "launch broke")
        self.output_reference = section.get("output_reference")
        self.pool = section.get("pool")
        self.helpers = section.get("helpers", False)
        self.helpers_ended = section.get("helpers_ended", False)
        self.helper_pids = []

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
            raise RuntimeError(self.launch_error)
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
                "devices": {"vr-1": {"type": "router", "os": "ios", **self.device_extra}},
                "topology": {"vr-1": {"interfaces": {"eth0": {"link": "L1", "type": "ethernet"}}}},
            }
        )
        self.dev_name_xref["vr-1"] = "uut"
        if self.pool:
            run_pool(self.pool)
            note(self.events, "pool done")
        if self.helpers:
            self.helper_pids = start_helpers()
            for pid in self.helper_pids:
                note(self.events, "helper %d" % pid)
        self._process_tb_config()
        if self.odd_value:
            # a value no YAML gives and XML-RPC cannot carry
            self.testbed_config["devices"]["vr-1"]["custom"] = {"odd": complex(1, 2)}
        if self.output:
            self.output_clean_config = self.output
        if self.output_reference:
            # made here: the section's own markup is resolved at load
            self.output_clean_config = {"devices": {"uut": {"note": "%%{testbed.%s}" % self.output_reference}}}
        if self.mini_clean:
            cleaner = {"class": self.mini_clean, "devices": ["vr-1"], "events": self.events, "hang": self.mini_hang}
            self.autogenerated_clean_config = {"cleaners": {"mini": cleaner}, "devices": {"vr-1": {}}}
        note(self.events, "launched")

    async def _tear_down_topology(self):
        note(self.events, "teardown")
        if self.helpers_ended:
            for pid in self.helper_pids:
                os.kill(pid, signal.SIGTERM)
            self._reap_helpers()
        if self.teardown_mode == "raise":
            raise RuntimeError("teardown broke")
        if self.teardown_mode == "hang":
            await asyncio.sleep(120)
        if self.teardown_mode == "command":
            # a command of the teardown, as a plug-in runs them
            done = subprocess.run(["sleep", "1"])
            note(self.events, "teardown command %s" % done.returncode)

    def _reap_helpers(self):
        # the command is this process's child; the daemon came back to it
        # (the worker server is a subreaper) or to init
        for pid in self.helper_pids:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass


def run_pool(mode):
    """A process pool as a launch uses one: "leave" leaves it while tasks
    still run (one VM failed: the rest are given up), "finish" runs a few
    pools whose tasks all end, "spawn" a spawn pool, "executor" a process
    pool executor."""
    if mode == "leave":
        with multiprocessing.Pool(2) as pool:
            for _ in range(4):
                pool.apply_async(time.sleep, (60,))
            time.sleep(0.3)
        return
    if mode == "spawn":
        # Python's resource tracker runs beside a spawn pool until the end
        with multiprocessing.get_context("spawn").Pool(2) as pool:
            pool.map(abs, range(20))
        return
    if mode == "executor":
        with concurrent.futures.ProcessPoolExecutor(2) as executor:
            list(executor.map(abs, range(20)))
        return
    for _ in range(5):
        with multiprocessing.Pool(2) as pool:
            pool.map(abs, range(20))


def start_daemon():
    """A daemon (double fork, a session of its own) that keeps running;
    returns its pid."""
    read, write = os.pipe()
    child = os.fork()
    if child == 0:
        os.setsid()
        daemon = os.fork()
        if daemon == 0:
            os.execvp("sleep", ["sleep", "301"])
        os.write(write, b"%d" % daemon)
        os._exit(0)
    os.close(write)
    os.waitpid(child, 0)
    with os.fdopen(read, "rb") as stream:
        return int(stream.read())


def start_helpers():
    """A command and a daemon (double fork, a session of its own) that keep
    running: a DHCP server, a console bridge. Returns their pids."""
    return [subprocess.Popen(["sleep", "300"]).pid, start_daemon()]


class NotAnOrchestrator:
    pass


def leave_processes():
    """Starts what a cleaner may leave running: a command, a fork that
    ignores SIGTERM and a daemon (double fork, a session of its own);
    returns their pids."""
    pids = [subprocess.Popen(["sleep", "300"]).pid]
    fork = os.fork()
    if fork == 0:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        time.sleep(300)
        os._exit(0)
    return pids + [fork, start_daemon()]


class LeavingCleaner(BaseCleaner):
    """Leaves processes running, noting each one's pid ("leaves N") and then
    "left" in the file named by `events`; with `hang`, then waits until a
    signal ends it."""

    def clean(self, device):
        for pid in leave_processes():
            note(self.events, "leaves %d" % pid)
        note(self.events, "left")
        if getattr(self, "hang", False):
            time.sleep(120)


class RecordingCleaner(BaseCleaner):
    """Pickles the attributes of each device it cleans (its clean settings
    included) into the file named by `record`, a mapping by device name."""

    def clean(self, device):
        record = {}
        if os.path.exists(self.record):
            with open(self.record, "rb") as f:
                record = pickle.load(f)
        record[device.name] = vars(device)
        with open(self.record, "wb") as f:
            pickle.dump(record, f)


class MarkCleaner(BaseCleaner):
    """Notes the device it cleans in the file named by `events`, and its
    `note` setting ("note X") when it has one; with `leave`, starts
    processes it leaves running (then notes "left"); with `hang`, waits
    until a signal ends the run; with `wait_for` (a FIFO), until the test
    has written to it; with `pool`, runs a process pool (`run_pool`) and
    notes "pool done"."""

    def clean(self, device):
        note(self.events, "clean %s" % device.name)
        if getattr(self, "note", None):
            note(self.events, "note %s" % self.note)
        if getattr(self, "leave", False):
            leave_processes()
            note(self.events, "left")
        if getattr(self, "hang", False):
            time.sleep(120)
        if getattr(self, "wait_for", None):
            # a FIFO: open until the test has done what it does during the clean
            with open(self.wait_for) as fifo:
                fifo.read()
        if getattr(self, "pool", None):
            run_pool(self.pool)
            note(self.events, "pool done")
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
