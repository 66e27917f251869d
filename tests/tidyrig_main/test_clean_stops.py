"""How a clean-only run stops, through the real console command in a session
of its own (a signal to its group reaches every process, as one from the
terminal does): a hang-up, Control-C or SIGTERM at any moment of the clean,
what a cleaner starts or leaves behind, the clean time limit, and a cap on
processes."""

import glob
import os
import signal
import subprocess
import time
import uuid

import pytest
import yaml
from driver_helpers import start_clean_command
from proc_table import session_processes

RUN_TIMEOUT_SEC = 90

LAB = r"""
import os, signal, subprocess, sys, threading, time
from vantu.tidyrig.bases import BaseCleaner

def mark(device, what="started"):
    open(os.path.join(os.environ["MARKS"], "%s-%s" % (what, device.name)), "w").close()

class Slow(BaseCleaner):
    def clean(self, device):
        mark(device)
        time.sleep(300)

class Napping(BaseCleaner):
    def clean(self, device):
        mark(device)
        time.sleep(float(os.environ.get("NAP_SEC", "2")))

class Quick(BaseCleaner):
    def clean(self, device):
        mark(device)

class WithSessionHelper(BaseCleaner):
    # a console logger in a session of its own: no signal to the group
    # reaches it
    def clean(self, device):
        helper = subprocess.Popen(["setsid", "sleep", "300"])
        deadline = time.monotonic() + 10
        while os.getsid(helper.pid) != helper.pid and time.monotonic() < deadline:
            time.sleep(0.01)
        Slow.clean(self, device)

class StopsItsHelpers(BaseCleaner):
    # the usual graceful stop of a capture or collector helper
    def clean(self, device):
        helpers = [
            subprocess.Popen([sys.executable, "-c", "import time; print('up', flush=True); time.sleep(300)"],
                             stdout=subprocess.PIPE),
            subprocess.Popen(["sh", "-c", "trap 'exit 0' INT; echo up; while :; do sleep 0.1; done"],
                             stdout=subprocess.PIPE),
        ]
        for helper in helpers:
            helper.stdout.readline()
        for helper in helpers:
            helper.send_signal(signal.SIGINT)
        for helper in helpers:
            helper.wait(timeout=20)
        mark(device, "stopped")

class LeavesTimer(BaseCleaner):
    # a watchdog not cancelled on the way out
    def clean(self, device):
        threading.Timer(1200, print).start()

class HandsJobToThread(BaseCleaner):
    def clean(self, device):
        def job():
            time.sleep(2)
            mark(device, "done")
        threading.Thread(target=job, name="push-job").start()

if os.environ.get("FORK_SIGNAL"):
    # the stop signal lands inside the tool's N-th fork (in an at-fork hook,
    # where an interrupt is dropped); "sleep" has it sent from outside
    _tool, _forks = os.getpid(), []
    def _before_fork():
        if os.getpid() != _tool:
            return
        _forks.append(1)
        if len(_forks) != int(os.environ["FORK_SIGNAL_AT"]):
            return
        how = os.environ["FORK_SIGNAL"]
        if how == "sleep":
            open(os.path.join(os.environ["MARKS"], "forking"), "w").close()
            time.sleep(3)
        else:
            signum, to = how.split(":")
            (os.killpg if to == "group" else os.kill)(0 if to == "group" else _tool, getattr(signal, signum))
    os.register_at_fork(before=_before_fork)
"""


def make_lab(tmp_path, cleaner, count):
    names = ["D%02d" % i for i in range(count)]
    (tmp_path / "lab_stops.py").write_text(LAB)
    devices = "".join("  %s: {os: iosxe}\n" % name for name in names)
    (tmp_path / "testbed.yaml").write_text("testbed:\n  name: tb\ndevices:\n" + devices)
    (tmp_path / "clean.yaml").write_text(
        "cleaners:\n  Lab:\n    class: lab_stops.%s\n    devices: [%s]\ndevices: {%s}\n"
        % (cleaner, ", ".join(names), ", ".join("%s: {}" % name for name in names))
    )
    (tmp_path / "marks").mkdir()
    return names


def start(tmp_path, cleaner, count, *extra, launcher=(), **env):
    names = make_lab(tmp_path, cleaner, count)
    args = ["-clean_file", "clean.yaml", "-testbed_file", "testbed.yaml", "-runinfo_dir", "runs"]
    args += ["-archive_dir", "runs/archive", "-no_mail", *extra]
    proc = start_clean_command(tmp_path, args, launcher, MARKS=str(tmp_path / "marks"), **env)
    return proc, names


def marks(tmp_path, what="started"):
    return sorted(name.split("-", 1)[1] for name in os.listdir(tmp_path / "marks") if name.startswith(what + "-"))


def wait_for(predicate, proc):
    deadline = time.monotonic() + RUN_TIMEOUT_SEC
    while not predicate() and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    assert predicate(), "the run never got there"


def finish(proc):
    try:
        screen, _ = proc.communicate(timeout=RUN_TIMEOUT_SEC)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        screen, _ = proc.communicate()
        pytest.fail("the run did not end:\n" + screen[-4000:])
    return screen


def assert_nothing_left(proc, *pids):
    deadline = time.monotonic() + 15
    left = []
    while time.monotonic() < deadline:
        left = session_processes(proc.pid) + [p for p in pids if os.path.exists("/proc/%d" % p)]
        left = [p for p in left if open("/proc/%d/stat" % p).read().split(") ")[-1][0] != "Z"] if left else []
        if not left:
            return
        time.sleep(0.05)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    pytest.fail("processes of the run left behind: %s" % left)


def records(tmp_path):
    """Each device's result and details, from its record file."""
    found = {}
    for path in glob.glob(str(tmp_path / "runs" / "Tidyrig_*" / "clean_reports" / "*.yaml")):
        with open(path) as stream:
            record = yaml.safe_load(stream)
        if record.get("result") is not None:
            found[record["device"]] = (record["result"], record["details"])
    return found


def report_results(tmp_path):
    (report,) = glob.glob(str(tmp_path / "runs" / "Tidyrig_*" / "tidyrig_report.yaml"))
    with open(report) as stream:
        return {t["name"]: t["result"] for t in yaml.safe_load(stream)["tasks"]}


def archives(tmp_path):
    return glob.glob(str(tmp_path / "runs" / "archive" / "*" / "*.zip"))


def assert_stopped(tmp_path, screen, names, line):
    """Every device has its record, the run its one closing line and its
    archive."""
    assert screen.count(line) == 1 and "Traceback" not in screen, screen[-6000:]
    assert "Clean finished!" not in screen
    started = set(marks(tmp_path))
    found = records(tmp_path)
    assert sorted(found) == names, screen[-6000:]
    for name in names:
        result, details = found[name]
        stopped = "Clean of device %s was interrupted" % name
        not_started = "Clean of device %s was not started: the run was interrupted" % name
        # a worker forked as the stop came is stopped before its cleaner ran
        texts = [stopped] if name in started else [stopped, not_started]
        assert result == "errored" and len(details) == 1 and details[0] in texts, (name, found[name])
        assert details[0] in screen
    assert report_results(tmp_path) == {name: "errored" for name in names}
    assert len(archives(tmp_path)) == 1, screen[-6000:]


CONTROL_C = "The run was interrupted by Control-C: it ends with status 1."
SIGTERM_LINE = "The run was sent SIGTERM: it ends with status 1."
SIGHUP_LINE = "The run was sent SIGHUP: it ends with status 1."


@pytest.mark.parametrize(
    "cleaner, count, signum, extra, env, line",
    [
        # a dropped ssh session: the terminal hangs up the job's group
        ("WithSessionHelper", 2, signal.SIGHUP, (), {}, SIGHUP_LINE),
        # Control-C to a run whose cleaners' helpers take SIGINT
        ("WithSessionHelper", 2, signal.SIGINT, (), {}, CONTROL_C),
        # devices not yet started are recorded too
        ("Slow", 6, signal.SIGINT, (), {"VANTU_CLEAN_MAX_PARALLEL": "2"}, CONTROL_C),
        ("Slow", 6, signal.SIGINT, ("-clean_devices", "[[D00, D01], [D02, D03], [D04, D05]]"), {}, CONTROL_C),
        ("Slow", 3, signal.SIGINT, ("-debug",), {}, CONTROL_C),
        ("Slow", 6, signal.SIGHUP, (), {"VANTU_CLEAN_MAX_PARALLEL": "2"}, SIGHUP_LINE),
        # guard: under nohup the terminal's hang-up does not stop the run
        ("Napping", 2, signal.SIGHUP, (), {"launcher": ("nohup",)}, None),
        # the programs a cleaner starts can be stopped with SIGINT, by the
        # cleaner itself, while the tool's Control-C (rows above) is the tool's
        ("StopsItsHelpers", 2, None, (), {}, None),
    ],
)
def test_a_stop_during_the_clean_keeps_every_record(tmp_path, cleaner, count, signum, extra, env, line):
    proc, names = start(tmp_path, cleaner, count, *extra, **env)
    first = 1 if "-debug" in extra else 2
    try:
        if signum is not None:
            wait_for(lambda: len(marks(tmp_path)) >= min(first, count), proc)
            os.killpg(proc.pid, signum)
    finally:
        screen = finish(proc)
    if line is None:
        assert proc.returncode == 0, screen[-6000:]
        assert report_results(tmp_path) == {name: "passed" for name in names}
        assert len(archives(tmp_path)) == 1
    else:
        assert proc.returncode == 1, screen[-6000:]
        assert_stopped(tmp_path, screen, names, line)
    if cleaner == "WithSessionHelper":
        # the helpers outside the group were ended by the workers, and named
        assert screen.count("running (sleep): ending it") == count, screen[-6000:]
    if cleaner == "StopsItsHelpers":
        assert marks(tmp_path, "stopped") == names
    assert_nothing_left(proc)


@pytest.mark.parametrize(
    "fork_signal",
    [
        "SIGINT:group",
        "SIGTERM:tool",
        "SIGHUP:group",
        # sent from outside while the hook of the fork runs
        "sleep",
        # guard: Control-C once every worker runs
        None,
    ],
)
def test_a_stop_at_any_moment_of_the_clean_stops_it(tmp_path, fork_signal):
    count = 50
    env = {"FORK_SIGNAL": fork_signal, "FORK_SIGNAL_AT": "10"} if fork_signal else {}
    proc, names = start(tmp_path, "Slow", count, **env)
    try:
        if fork_signal == "sleep":
            wait_for(lambda: (tmp_path / "marks" / "forking").exists(), proc)
            os.kill(proc.pid, signal.SIGTERM)
        elif fork_signal is None:
            wait_for(lambda: len(marks(tmp_path)) == count, proc)
            os.killpg(proc.pid, signal.SIGINT)
    finally:
        screen = finish(proc)
    assert proc.returncode == 1, screen[-6000:]
    signame = (fork_signal or "SIGINT").split(":")[0]
    line = {"SIGINT": CONTROL_C, "SIGHUP": SIGHUP_LINE}.get(signame, SIGTERM_LINE)
    assert_stopped(tmp_path, screen, names, line)
    if fork_signal:
        # no worker started after the fork the stop came in
        assert len(marks(tmp_path)) <= 10, screen[-6000:]
    assert_nothing_left(proc)


@pytest.mark.parametrize(
    "cleaner, done, warned",
    [
        # the worker ends after its grace, naming the thread; the device
        # keeps its result
        ("LeavesTimer", [], True),
        # a job handed to a thread still gets done
        ("HandsJobToThread", ["D00", "D01"], False),
    ],
)
def test_threads_a_cleaner_leaves_do_not_hold_the_run(tmp_path, cleaner, done, warned):
    proc, names = start(tmp_path, cleaner, 2)
    screen = finish(proc)
    assert proc.returncode == 0, screen[-6000:]
    assert report_results(tmp_path) == {name: "passed" for name in names}
    assert marks(tmp_path, "done") == done
    for name in names:
        warning = "Clean of device %s left thread Thread-" % name
        assert (warning in screen) == warned, screen[-6000:]
    assert "left thread push-job" not in screen
    assert_nothing_left(proc)


@pytest.mark.parametrize(
    "count, env, started, passed",
    [
        # 2 at a time: the limit of the whole clean stops the first batch,
        # and no later one starts
        (6, {"VANTU_CLEAN_MAX_PARALLEL": "2"}, 2, 0),
        # every device at once stops at the limit as before
        (6, {}, 6, 0),
        # several batches that end within the limit all pass
        (6, {"VANTU_CLEAN_MAX_PARALLEL": "2", "NAP_SEC": "0.2", "VANTU_CLEAN_TIMEOUT_SEC": "60"}, 6, 6),
    ],
)
def test_the_clean_time_limit_bounds_the_whole_clean(tmp_path, count, env, started, passed):
    env = {"VANTU_CLEAN_TIMEOUT_SEC": "2", "NAP_SEC": "300", **env}
    proc, names = start(tmp_path, "Napping", count, **env)
    screen = finish(proc)
    assert proc.returncode == (0 if passed == count else 1), screen[-6000:]
    assert len(marks(tmp_path)) == started, screen[-6000:]
    results = report_results(tmp_path)
    assert sorted(results) == names
    assert list(results.values()).count("passed") == passed
    limit = env["VANTU_CLEAN_TIMEOUT_SEC"]
    for name in names:
        if name in marks(tmp_path):
            if not passed:
                assert "Clean of device %s did not end within the clean time limit" % name in screen
        else:
            text = "Clean of device %s was not started: the clean time limit of %s seconds came before its clean began"
            assert results[name] == "failed" and records(tmp_path)[name][1] == [text % (name, float(limit))]
            assert text % (name, float(limit)) in screen


@pytest.fixture
def pids_cap():
    """A pids cgroup (v1 or v2) whose cap is set by the test; the command line
    that starts a program in it. Removed after the test."""
    roots = ["/sys/fs/cgroup/pids", "/sys/fs/cgroup"]
    root = next((r for r in roots if os.path.exists(os.path.join(r, "pids.max")) or r.endswith("pids")), None)
    if root is None or os.geteuid() != 0:
        pytest.skip("needs root and a pids cgroup")
    group = os.path.join(root, "clean-cap-" + uuid.uuid4().hex[:8])
    try:
        os.mkdir(group)
    except OSError as error:
        pytest.skip("cannot make a cgroup: %s" % error)
    if not os.path.exists(os.path.join(group, "pids.max")):
        os.rmdir(group)
        pytest.skip("the cgroup has no pids controller")

    def cap(limit):
        with open(os.path.join(group, "pids.max"), "w") as stream:
            stream.write(str(limit))
        return ("sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group)

    cap.group = group

    yield cap
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        try:
            os.rmdir(group)
            return
        except OSError:
            time.sleep(0.1)
    os.rmdir(group)


@pytest.mark.parametrize(
    "env",
    [
        # more workers at once than the cap lets run: the refused ones wait
        # for running cleans to end
        {},
        # guard: a parallel count under the cap
        {"VANTU_CLEAN_MAX_PARALLEL": "20"},
    ],
)
def test_a_refused_fork_costs_no_record(tmp_path, pids_cap, env):
    launcher = pids_cap(32)
    proc, names = start(tmp_path, "Napping", 50, launcher=launcher, NAP_SEC="1", **env)
    screen = finish(proc)
    assert proc.returncode == 0, screen[-6000:]
    assert "Traceback" not in screen and "after an error of the clean engine" not in screen, screen[-6000:]
    assert report_results(tmp_path) == {name: "passed" for name in names}
    assert ("The system refused a process for the clean worker" in screen) == (not env), screen[-6000:]
    assert_nothing_left(proc)


def test_a_fork_refused_with_nothing_to_wait_for_fails_its_device(tmp_path, pids_cap):
    launcher = pids_cap(64)
    proc, names = start(tmp_path, "Napping", 3, launcher=launcher, NAP_SEC="2", VANTU_CLEAN_MAX_PARALLEL="1")
    try:
        wait_for(lambda: marks(tmp_path) == ["D00"], proc)
        # no process more from now on: the clean running goes on alone
        with open(os.path.join(pids_cap.group, "pids.max"), "w") as stream:
            stream.write("1")
    finally:
        screen = finish(proc)
    assert proc.returncode == 1, screen[-6000:]
    assert report_results(tmp_path) == {"D00": "passed", "D01": "failed", "D02": "failed"}
    for name in ("D01", "D02"):
        text = (
            "Clean of device %s was not started: the system refused a process for its worker (a cap on the number"
            " of processes was reached); lower clean_max_parallel (now 1) to stay under the cap" % name
        )
        assert records(tmp_path)[name] == ("failed", [text]) and text in screen
    assert_nothing_left(proc)
