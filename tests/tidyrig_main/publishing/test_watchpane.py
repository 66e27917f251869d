"""The live log viewer: a real child process started with the viewer
command's arguments, ended and reaped at the end of the clean."""

import json
import logging
import os
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest
from peers import PEER_TIMEOUT_SEC, free_port, wait_for
from proc_table import command_line


@pytest.mark.parametrize(
    "members, tail",
    [
        ({}, []),
        ({"watchpane_port": "8123"}, ["--port", "8123"]),
        # the viewer chooses, and the line tells its choice
        ({"watchpane_port": "0"}, ["--port", "0"]),
        ({"watchpane_port": "65535"}, ["--port", "65535"]),
        (
            {"watchpane_callback_url": "http://127.0.0.1:9/cb", "watchpane_callback_token": "tok en"},
            ["--callback-url", "http://127.0.0.1:9/cb", "--no-browser", "--callback-token", "tok en"],
        ),
        ({"watchpane_callback_token": "tok"}, ["--callback-token", "tok"]),
        ({"watchpane_port": None, "watchpane_callback_url": ""}, []),
    ],
)
def test_viewer_arguments(make_driver, vantu_command, tmp_path, members, tail):
    record = tmp_path / "argv.json"
    vantu_command(record=record)
    driver = make_driver(watchpane=True, **members)
    driver.start_watchpane()
    try:
        wait_for(record.exists, what="the viewer to start")
        argv = json.loads(record.read_text())
    finally:
        driver.stop_watchpane()
    if "--port" not in tail:
        # a port the kernel had free is chosen, so that the address is known
        tail = ["--port", argv[argv.index("--port") + 1]] + tail
        assert int(tail[1]) > 0
    assert argv[1:] == ["logs", "view", driver.runinfo_dir, "--watchpane", "--host", "localhost"] + tail + ["-q"]
    assert driver.watchpane_process.returncode == -signal.SIGTERM  # ended and reaped


def test_files_of_the_working_directory_shadow_nothing_of_the_viewers_start(
    make_driver, vantu_command, tmp_path, monkeypatch
):
    # a lab whose own files bear the names of modules the viewer's start imports
    lab = tmp_path / "lab"
    (lab / "vantu").mkdir(parents=True)
    for shadow in (lab / "logging.py", lab / "vantu" / "__init__.py"):
        shadow.write_text("raise ImportError('shadowed')\n")
    monkeypatch.chdir(lab)
    record = tmp_path / "argv.json"
    vantu_command(record=record)
    driver = make_driver(watchpane=True)
    driver.start_watchpane()
    try:
        wait_for(record.exists, what="the viewer to start")
    finally:
        driver.stop_watchpane()
    assert json.loads(record.read_text())[1:3] == ["logs", "view"]


@pytest.mark.parametrize("members", [{"watchpane": False}, {"watchpane": True, "runinfo_dir": None}])
def test_no_viewer(make_driver, vantu_command, tmp_path, members, caplog):
    vantu_command(record=tmp_path / "argv.json")
    driver = make_driver(**members)
    with caplog.at_level(logging.DEBUG):
        driver.start_watchpane()
    assert driver.watchpane_process is None
    assert caplog.records == []
    driver.stop_watchpane()
    assert not (tmp_path / "argv.json").exists()


def test_start_logs_the_directory_on_the_root_logger(make_driver, vantu_command, tmp_path, caplog):
    vantu_command(record=tmp_path / "argv.json")
    driver = make_driver(watchpane=True)
    with caplog.at_level(logging.DEBUG):
        driver.start_watchpane()
    driver.stop_watchpane()
    port = driver.watchpane_process.args[driver.watchpane_process.args.index("--port") + 1]
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("root", logging.DEBUG, "runinfo_dir: " + driver.runinfo_dir),
        ("vantu.tidyrig.tidyrig_main", logging.INFO, "Live log viewer started at http://127.0.0.1:%s/" % port),
    ]


@pytest.fixture
def busy_port():
    """A port another program listens on (127.0.0.1, where localhost goes)."""
    with socket.socket() as other:
        other.bind(("127.0.0.1", 0))
        other.listen()
        yield other.getsockname()[1]


@pytest.fixture
def quick_clock(monkeypatch):
    """The module's clock, whose pauses pass no real time: a wait of the
    tool's runs to its bound at once."""
    from vantu.tidyrig import tidyrig_main

    class Clock:
        offset = 0.0

        def sleep(self, seconds):
            self.offset += seconds

        def monotonic(self):
            return time.monotonic() + self.offset

        def __getattr__(self, name):
            return getattr(time, name)

    monkeypatch.setattr(tidyrig_main, "time", Clock())


@pytest.mark.parametrize(
    "case, viewer, port, reason",
    [
        ("port-another-program-serves", "real", "busy", "port {port} is in use"),
        # the real viewer, given no directory to serve
        ("viewer-that-ends", "real", "free", "it ended with status 2"),
        ("viewer-that-never-listens", "silent", "free", "it was not serving on port {port} within 10 seconds"),
    ],
)
def test_started_line_only_once_the_viewer_holds_its_port(
    make_driver, vantu_command, tmp_path, caplog, busy_port, request, case, viewer, port, reason
):
    if viewer == "real":
        vantu_command()
    else:
        vantu_command(record=tmp_path / "argv.json", listen=False)
        request.getfixturevalue("quick_clock")
    port = {"busy": str(busy_port), "free": str(free_port())}[port]
    gone = {"runinfo_dir": str(tmp_path / "gone")} if case == "viewer-that-ends" else {}
    driver = make_driver(watchpane=True, watchpane_port=port, **gone)
    with caplog.at_level(logging.INFO):
        driver.start_watchpane()
    try:
        assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
            (logging.WARNING, "Live log viewer did not start: " + reason.format(port=port))
        ]
        # no viewer is left to serve an address nobody was told
        assert driver.watchpane_process.poll() is not None
    finally:
        driver.stop_watchpane()


@pytest.fixture
def ipv6_loopback():
    """Skips a test that needs the IPv6 loopback on a machine without it."""
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError as error:
        pytest.skip("no IPv6 loopback on this machine: %s" % error)


def url_forms(host):
    """The numeric addresses `host` stands for, as a URL writes them."""
    found = socket.getaddrinfo(host, 0, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    return {"[%s]" % a[4][0] if a[0] == socket.AF_INET6 else a[4][0] for a in found}


# The line names the numeric address the viewer serves, whatever host it
# was given; with no port, or port 0, the viewer chooses, and the line names
# its choice.
@pytest.mark.parametrize(
    "host, port",
    [("127.0.0.1", ""), ("127.0.0.1", "0"), ("::1", ""), ("::1", "0"), ("localhost", ""), ("localhost", "0")],
)
def test_started_line_names_the_address_the_viewer_serves(make_driver, vantu_command, caplog, request, host, port):
    if ":" in host:
        request.getfixturevalue("ipv6_loopback")
    vantu_command()
    driver = make_driver(watchpane=True, watchpane_host=host, watchpane_port=port)
    with caplog.at_level(logging.INFO):
        driver.start_watchpane()
    try:
        [line] = [r.getMessage() for r in caplog.records]
        address, port = re.fullmatch(r"Live log viewer started at http://(.*):(\d+)/", line).groups()
        assert address in url_forms(host)
        # already served when the line is logged: no wait is needed
        url = "http://%s:%s/Tidyrig.log" % (address, port)
        with urllib.request.urlopen(url, timeout=PEER_TIMEOUT_SEC) as answer:
            assert answer.read() == b"clean started\n"
    finally:
        driver.stop_watchpane()


# Loaded first in the viewer's process: every name lookup of the socket
# module is written down and fails, as where no name server answers (offline
# labs, sandboxes), where it would first wait the resolver out.
NO_RESOLVER = """
import os, socket

def _numeric(host):
    for family in (socket.AF_INET, socket.AF_INET6):
        try:
            socket.inet_pton(family, host)
            return True
        except (OSError, TypeError):
            pass
    return host is None

def _failing(name, real=None):
    def lookup(*args, **kwargs):
        if real is not None and _numeric(args[0]):
            return real(*args, **kwargs)
        with open(os.environ["LOOKUPS"], "a") as record:
            record.write("%s%r\\n" % (name, args))
        raise socket.gaierror(socket.EAI_AGAIN, "Temporary failure in name resolution")
    return lookup

for _name in ("gethostbyaddr", "gethostbyname", "gethostbyname_ex", "getnameinfo"):
    setattr(socket, _name, _failing(_name))
socket.getaddrinfo = _failing("getaddrinfo", socket.getaddrinfo)
"""


def own_address():
    try:
        return socket.gethostbyname(socket.gethostname())
    except OSError as error:
        pytest.skip("this machine's name has no address: %s" % error)


@pytest.mark.parametrize("host", ["0.0.0.0", "::", "own address", "127.0.0.1"])
def test_the_viewer_listens_on_an_address_without_a_name_lookup(
    make_driver, vantu_command, tmp_path, monkeypatch, caplog, request, host
):
    if host == "::":
        request.getfixturevalue("ipv6_loopback")
    host = own_address() if host == "own address" else host
    site = tmp_path / "no_resolver"
    site.mkdir()
    (site / "sitecustomize.py").write_text(NO_RESOLVER)
    lookups = tmp_path / "lookups.txt"
    vantu_command()
    monkeypatch.setenv("PYTHONPATH", str(site) + os.pathsep + os.environ["PYTHONPATH"])
    monkeypatch.setenv("LOOKUPS", str(lookups))
    driver = make_driver(watchpane=True, watchpane_host=host)
    with caplog.at_level(logging.INFO):
        driver.start_watchpane()
    try:
        [line] = [r.getMessage() for r in caplog.records]
    finally:
        driver.stop_watchpane()
    assert line.startswith("Live log viewer started at http://")
    assert not lookups.exists(), lookups.read_text()


def test_a_viewer_slow_to_listen_is_waited_for(make_driver, vantu_command, tmp_path, monkeypatch, caplog):
    # an interpreter started on a loaded machine: seconds pass before it
    # listens. The tool's clock passes them at once, then lets the viewer
    # listen and waits on in real time.
    from vantu.tidyrig import tidyrig_main

    gate = tmp_path / "listen"
    vantu_command(record=tmp_path / "argv.json", listen_when=str(gate))

    class Clock:
        offset = 0.0

        def sleep(self, seconds):
            if self.offset < 3:
                self.offset += seconds
                if self.offset >= 3:
                    gate.write_text("")
            else:
                time.sleep(seconds)

        def monotonic(self):
            return time.monotonic() + self.offset

        def __getattr__(self, name):
            return getattr(time, name)

    monkeypatch.setattr(tidyrig_main, "time", Clock())
    port = free_port()
    driver = make_driver(watchpane=True, watchpane_port=str(port))
    with caplog.at_level(logging.INFO):
        driver.start_watchpane()
    try:
        assert [r.getMessage() for r in caplog.records] == ["Live log viewer started at http://127.0.0.1:%d/" % port]
    finally:
        driver.stop_watchpane()
    assert gate.exists()  # seconds of the tool's clock passed before the viewer listened


HOST_REFUSED = "Option -watchpane_host is '': it must be a host name or IP address"
PORT_REFUSED = "Option -watchpane_port is %r: it must be a port number from 0 to 65535"

# a port text that names no port, as a user or a wrapper may give one
BAD_PORTS = ["65536", "-1", "http", "80a", "8080 ", "+80", "1e3", "\u0668\u0660", "99999999999999999999999"]


@pytest.mark.parametrize(
    "members, refusal",
    [({"watchpane_host": ""}, HOST_REFUSED)] + [({"watchpane_port": port}, PORT_REFUSED % port) for port in BAD_PORTS],
)
def test_unusable_settings_are_refused_before_the_viewer_starts(make_driver, vantu_command, tmp_path, members, refusal):
    from vantu.settings import SettingError

    record = tmp_path / "argv.json"
    vantu_command(record=record)
    driver = make_driver(watchpane=True, **members)
    try:
        with pytest.raises(SettingError) as refused:
            driver.start_watchpane()
    finally:
        if hasattr(driver, "watchpane_process"):
            driver.stop_watchpane()
    assert refused.value.__tidyrig_one_line__() == refusal
    assert not record.exists() and not hasattr(driver, "watchpane_process")


def test_missing_viewer_command_reaches_the_caller(make_driver, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    # nor beside the interpreter
    monkeypatch.setattr(sys, "executable", str(tmp_path / "python"))
    driver = make_driver(watchpane=True)
    with pytest.raises(FileNotFoundError):
        driver.start_watchpane()
    assert not hasattr(driver, "watchpane_process")
    driver.stop_watchpane()  # nothing started: nothing to do


def test_viewer_that_ignores_sigterm_is_killed_and_reaped(make_driver, vantu_command, tmp_path):
    record = tmp_path / "argv.json"
    vantu_command(record=record, ignore_term=True)
    driver = make_driver(watchpane=True)
    driver.start_watchpane()
    wait_for(record.exists, what="the viewer to start")
    driver.stop_watchpane()
    assert driver.watchpane_process.returncode == -signal.SIGKILL


def test_viewer_that_ended_already_is_reaped_without_a_signal(make_driver, vantu_command, tmp_path):
    vantu_command()  # the real viewer: ends at once without a directory to serve
    driver = make_driver(watchpane=True, runinfo_dir=str(tmp_path / "gone"))
    driver.start_watchpane()
    wait_for(lambda: driver.watchpane_process.poll() is not None, what="the viewer to end")
    driver.stop_watchpane()
    driver.stop_watchpane()
    assert driver.watchpane_process.returncode == 2


def test_real_viewer_serves_the_run_and_calls_back(make_driver, vantu_command, service):
    callback = service((200, "noted"))
    vantu_command()
    port = free_port()
    driver = make_driver(
        watchpane=True,
        watchpane_host="127.0.0.1",
        watchpane_port=str(port),
        watchpane_callback_url=callback.url,
        watchpane_callback_token="cb-token-0123456789",
    )
    driver.start_watchpane()
    try:
        wait_for(lambda: callback.requests, what="the viewer's callback")
        with urllib.request.urlopen("http://127.0.0.1:%d/Tidyrig.log" % port, timeout=PEER_TIMEOUT_SEC) as answer:
            assert answer.read() == b"clean started\n"
    finally:
        driver.stop_watchpane()
    request = callback.requests[0]
    assert request["headers"]["Authorization"] == "cb-token-0123456789"
    assert json.loads(request["body"]) == {"url": "http://127.0.0.1:%d/" % port, "directory": driver.runinfo_dir}
    assert driver.watchpane_process.returncode == 0  # the viewer ends cleanly on SIGTERM


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def test_viewer_is_ended_at_exit_when_no_stop_came(make_driver, vantu_command, tmp_path, fresh):
    record = tmp_path / "argv.json"
    vantu_command(record=record)
    members = {k: v for k, v in vars(make_driver(watchpane=True)).items()}
    # A run that ends on a code path without the clean phase's stop: the process
    # exits while the viewer still runs.
    pid_file = tmp_path / "viewer.pid"
    fresh(
        f"""
        import os, time
        from vantu.tidyrig import tidyrig_main
        # The viewer must not hold this process's output pipes open.
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.dup2(null, 2)
        driver = tidyrig_main.TidyrigMain.__new__(tidyrig_main.TidyrigMain)
        for name, value in {members!r}.items():
            setattr(driver, name, value)
        driver.start_watchpane()
        with open({str(pid_file)!r}, "w") as fh:
            fh.write(str(driver.watchpane_process.pid))
        deadline = time.monotonic() + {PEER_TIMEOUT_SEC}
        while not os.path.exists({str(record)!r}) and time.monotonic() < deadline:
            time.sleep(0.02)
        """
    )
    viewer = int(pid_file.read_text())
    try:
        assert not alive(viewer)
    finally:
        if alive(viewer):
            os.kill(viewer, signal.SIGKILL)


def test_no_code_runs_in_the_viewers_process_between_fork_and_exec(make_driver, vantu_command, tmp_path, fresh):
    # A tool with a thread running: Python code run in the child before the
    # exec could find a lock that thread held at the fork. Such code runs the
    # interpreter's at-fork hooks first, so one that leaves a mark shows it.
    record = tmp_path / "argv.json"
    vantu_command(record=record)
    members = {k: v for k, v in vars(make_driver(watchpane=True)).items()}
    marks = tmp_path / "forked.txt"
    fresh(
        f"""
        import os, threading, time
        from vantu.tidyrig import tidyrig_main

        def mark():
            with open({str(marks)!r}, "a") as fh:
                fh.write("child %d\\n" % os.getpid())

        busy = threading.Event()
        worker = threading.Thread(target=busy.wait, args=({PEER_TIMEOUT_SEC},))
        worker.start()
        os.register_at_fork(after_in_child=mark)
        driver = tidyrig_main.TidyrigMain.__new__(tidyrig_main.TidyrigMain)
        for name, value in {members!r}.items():
            setattr(driver, name, value)
        driver.start_watchpane()
        try:
            deadline = time.monotonic() + {PEER_TIMEOUT_SEC}
            while not os.path.exists({str(record)!r}) and time.monotonic() < deadline:
                time.sleep(0.02)
            assert os.path.exists({str(record)!r}), "the viewer did not start"
        finally:
            driver.stop_watchpane()
            busy.set()
            worker.join()
        """
    )
    assert not marks.exists(), marks.read_text()


def test_stop_withdraws_the_exit_handler(make_driver, vantu_command, tmp_path, monkeypatch):
    import atexit

    registered = []
    monkeypatch.setattr(atexit, "register", lambda fn: registered.append(fn))
    monkeypatch.setattr(atexit, "unregister", lambda fn: registered.remove(fn))
    record = tmp_path / "argv.json"
    vantu_command(record=record)
    driver = make_driver(watchpane=True)
    driver.start_watchpane()
    assert registered == [driver.stop_watchpane]
    driver.stop_watchpane()
    assert registered == []


WAITING_CLEANER = """
import logging, os, time
from vantu.tidyrig.bases import BaseCleaner

log = logging.getLogger("waiting_cleaner")


class WaitingCleaner(BaseCleaner):
    def clean(self, device):
        log.info("%s: waiting for the go file", device.name)
        self.wait_for("go")
        log.info("%s: released, caf\u00e9 served", device.name)
        self.wait_for("end")

    @staticmethod
    def wait_for(name):
        deadline = time.monotonic() + 60
        while not os.path.exists(name) and time.monotonic() < deadline:
            time.sleep(0.05)
"""

TOOL = "import sys; from vantu.cli import main; sys.argv[0] = 'vantu'; sys.exit(main())"


def start_viewed_clean(tmp_path, *extra, watchpane=True, tool=None, path=None, **popen_args):
    """The console clean of one device, R1, whose cleaner waits for the go
    and end files, with the live viewer (and the `extra` arguments); its
    output goes to output.txt. `tool` is the command that runs the tool (by
    default this interpreter running its main), `path` the search path."""
    (tmp_path / "waiting_cleaner.py").write_text(WAITING_CLEANER)
    (tmp_path / "testbed.yaml").write_text("testbed: {name: viewed}\ndevices:\n  R1: {type: router, os: iosxe}\n")
    (tmp_path / "clean.yaml").write_text(
        "cleaners:\n  Wait:\n    class: waiting_cleaner.WaitingCleaner\n    devices: [R1]\ndevices:\n  R1: {}\n"
    )
    env = dict(os.environ, PYTHONPATH=str(tmp_path) + os.pathsep + os.environ["PYTHONPATH"])
    if path is not None:
        env["PATH"] = path
    args = ["clean", "-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-runinfo_dir", "runs"]
    args += ["-archive_dir", "runs/archive", "-no_mail", *(["-watchpane"] if watchpane else []), *extra]
    with open(tmp_path / "output.txt", "w") as out:
        return subprocess.Popen(
            (tool or [sys.executable, "-c", TOOL]) + args, cwd=tmp_path, env=env, stdout=out, stderr=out, **popen_args
        )


def test_address_in_the_log_serves_the_growing_log_during_a_clean(vantu_command, tmp_path):
    vantu_command()
    tool = start_viewed_clean(tmp_path)
    try:

        def task_log():
            logs = list((tmp_path / "runs").glob("Tidyrig_*/Tidyrig.log"))
            return logs[0].read_text(errors="replace") if logs else ""

        wait_for(lambda: "waiting for the go file" in task_log(), timeout=60, what="the clean to start")
        [address] = re.findall(r"Live log viewer started at (http://127\.0\.0\.1:\d+/)", task_log())

        def fetch():
            with urllib.request.urlopen(address + "Tidyrig.log", timeout=PEER_TIMEOUT_SEC) as answer:
                return answer.headers["Content-Type"], answer.read().decode("utf-8")

        def served():
            try:
                return fetch()
            except OSError:
                return None

        wait_for(lambda: served() is not None, what="the viewer to answer")
        content_type, before = fetch()
        assert content_type == "text/plain; charset=utf-8"
        assert "R1: waiting for the go file" in before and "released" not in before
        (tmp_path / "go").write_text("")
        wait_for(lambda: "R1: released, caf\u00e9 served" in fetch()[1], what="the log to grow")
        assert fetch()[1].startswith(before)
        (tmp_path / "end").write_text("")
        assert tool.wait(timeout=60) == 0, (tmp_path / "output.txt").read_text()[-3000:]
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait(10)


def run_viewed_clean(tmp_path, *extra, **start):
    """A viewed clean whose cleaner is let through at once: its exit
    status, the tool's output and the task log."""
    for name in ("go", "end"):
        (tmp_path / name).write_text("")
    tool = start_viewed_clean(tmp_path, *extra, **start)
    try:
        status = tool.wait(timeout=60)
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait(10)
    [log] = (tmp_path / "runs").glob("Tidyrig_*/Tidyrig.log")
    return status, (tmp_path / "output.txt").read_text(), log.read_text()


def test_clean_goes_on_with_a_warning_when_another_program_has_the_port(vantu_command, tmp_path, busy_port):
    vantu_command()
    status, output, log = run_viewed_clean(tmp_path, "-watchpane_port", str(busy_port))
    assert status == 0, output[-3000:]
    assert "R1: released" in log
    assert "Live log viewer started" not in output + log
    warned = "-WARNING: Live log viewer did not start: port %d is in use" % busy_port
    assert output.count(warned) == 1 and log.count(warned) == 1


@pytest.fixture
def port_taken_on_ipv6(ipv6_loopback):
    """A port another program serves on [::1] (where a browser may take
    localhost first), free on 127.0.0.1."""
    for _ in range(20):
        other = socket.socket(socket.AF_INET6)
        other.bind(("::1", 0))
        port = other.getsockname()[1]
        try:
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", port))
        except OSError:
            other.close()
            continue
        other.listen()
        with other:
            yield port
        return
    pytest.fail("no port free on 127.0.0.1 among those [::1] gave")


def test_line_names_the_address_served_when_another_program_has_the_port_on_ipv6(
    vantu_command, tmp_path, port_taken_on_ipv6
):
    vantu_command()
    status, output, log = run_viewed_clean(tmp_path, "-watchpane_port", str(port_taken_on_ipv6))
    assert status == 0, output[-3000:]
    started = "-INFO: Live log viewer started at http://127.0.0.1:%d/" % port_taken_on_ipv6
    assert output.count(started) == 1 and log.count(started) == 1
    assert "localhost" not in log


LAUNCHER = "#!%s\nimport sys\nfrom vantu.cli import main\nsys.exit(main())\n"


@pytest.mark.parametrize("other_on_path", [True, False])
def test_the_viewer_is_the_one_of_the_tools_install(vantu_command, tmp_path, other_on_path):
    # an install run by its full path (cron, CI): its folder is not on the
    # search path; another install's vantu may be
    vantu_command(record=tmp_path / "argv.json")
    other = str(tmp_path / "bin")
    install = tmp_path / "venv" / "bin"
    install.mkdir(parents=True)
    (install / "python").symlink_to(os.path.realpath(sys.executable))
    (install / "vantu").write_text(LAUNCHER % (install / "python"))
    (install / "vantu").chmod(0o755)
    path = os.pathsep.join(([other] if other_on_path else []) + ["/usr/bin", "/bin"])
    status, output, log = run_viewed_clean(
        tmp_path, "-watchpane_host", "127.0.0.1", tool=[str(install / "vantu")], path=path
    )
    assert status == 0, output[-3000:]
    assert re.search(r"-INFO: Live log viewer started at http://127\.0\.0\.1:\d+/", log)
    assert "Traceback" not in output
    assert not (tmp_path / "argv.json").exists()  # the other install's was not started


@pytest.mark.parametrize(
    "setting, watchpane, status, errors",
    [
        # every interface would be served: refused before anything is cleaned
        (("-watchpane_host", ""), True, 1, [HOST_REFUSED]),
        # no port of the system's: refused as well, not a traceback of the viewer
        (("-watchpane_port", "65536"), True, 1, [PORT_REFUSED % "65536"]),
        (("-watchpane_port", "-1"), True, 1, [PORT_REFUSED % "-1"]),
        (("-watchpane_port", "eighty"), True, 1, [PORT_REFUSED % "eighty"]),
        # no viewer asked for: its settings are never used
        (("-watchpane_host", ""), False, 0, []),
        (("-watchpane_port", "65536"), False, 0, []),
    ],
)
def test_unusable_viewer_settings_fail_the_run_in_one_line(vantu_command, tmp_path, setting, watchpane, status, errors):
    record = tmp_path / "argv.json"
    vantu_command(record=record)
    ran, output, log = run_viewed_clean(tmp_path, *setting, watchpane=watchpane)
    assert ran == status, output[-3000:]
    assert re.findall(r"-ERROR: (.*)$", output, re.M) == errors
    assert "Traceback" not in output
    assert ("R1: released" in log) is (status == 0)
    assert not record.exists()  # no viewer was started


def test_a_path_the_viewer_cannot_map_gets_an_error_and_no_traceback(vantu_command, tmp_path):
    vantu_command()
    tool = start_viewed_clean(tmp_path)
    try:

        def address():
            logs = list((tmp_path / "runs").glob("Tidyrig_*/Tidyrig.log"))
            text = logs[0].read_text() if logs else ""
            found = re.findall(r"Live log viewer started at (http://127\.0\.0\.1:\d+/)", text)
            return found[0] if found else None

        wait_for(address, timeout=60, what="the viewer to start")
        answers = []
        for path in ("%00", "x/..%00", "Tidyrig.log%00.txt"):
            with pytest.raises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(address() + path, timeout=PEER_TIMEOUT_SEC)
            answers.append(refused.value.code)
            refused.value.close()
        assert answers == [400, 400, 400]
        # the viewer still serves
        with urllib.request.urlopen(address() + "Tidyrig.log", timeout=PEER_TIMEOUT_SEC) as answer:
            assert answer.status == 200
        for name in ("go", "end"):
            (tmp_path / name).write_text("")
        assert tool.wait(timeout=60) == 0
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait(10)
    output = (tmp_path / "output.txt").read_text()
    assert "Traceback" not in output and "embedded null byte" not in output, output[-3000:]


@pytest.mark.parametrize("real", [False, True])
def test_viewer_ends_with_the_killed_tool(vantu_command, tmp_path, real):
    from vantu.tidyrig import process_tree

    record = tmp_path / "argv.json"
    vantu_command() if real else vantu_command(record=record)
    tool = start_viewed_clean(tmp_path, start_new_session=True)
    try:
        if real:

            def serving():
                logs = list((tmp_path / "runs").glob("Tidyrig_*/Tidyrig.log"))
                text = logs[0].read_text() if logs else ""
                found = re.findall(r"Live log viewer started at (http://127\.0\.0\.1:\d+/)", text)
                try:
                    with urllib.request.urlopen(found[0], timeout=PEER_TIMEOUT_SEC):
                        return True
                except (IndexError, OSError):
                    return False

            wait_for(serving, timeout=60, what="the viewer to serve")
        else:
            wait_for(record.exists, timeout=60, what="the viewer to start")
        [viewer] = [p for p in process_tree.descendants(tool.pid) if "logs view" in command_line(p.pid)]
        # the very process the tool started, not one under a launcher of it
        assert viewer.ppid == tool.pid
        viewer = viewer.pid
        # no last word: only the system can tell the viewer
        tool.kill()
        tool.wait(10)

        def viewer_gone():
            process = process_tree.read(viewer)
            return process is None or process.state in ("Z", "X")

        wait_for(viewer_gone, what="the viewer to end with the tool")
    finally:
        for process in process_tree.all_processes().values():
            if process.session == tool.pid:
                os.kill(process.pid, signal.SIGKILL)
        if tool.poll() is None:
            tool.kill()
            tool.wait(10)


class Unkillable:
    """The viewer's process handle, whose kill fails: its other calls go
    to the real one. `wait_error` is what the bounded wait raises."""

    def __init__(self, process, wait_error):
        self.process, self.wait_error = process, wait_error

    def wait(self, timeout=None):
        if timeout is not None:
            raise self.wait_error
        return self.process.wait()

    def kill(self):
        raise OSError("kill broke")

    def __getattr__(self, name):
        return getattr(self.process, name)


@pytest.mark.parametrize(
    "wait_error, leaves, reported",
    [
        # Control-C while waiting for the viewer: it goes on
        (KeyboardInterrupt(), KeyboardInterrupt, [OSError]),
        # a viewer that does not end in time is killed: that is the stop's
        # own work, so its failure leaves
        (subprocess.TimeoutExpired("vantu", 5), OSError, []),
    ],
)
def test_interrupt_of_the_stop_wins_over_a_failed_kill(
    make_driver, vantu_command, tmp_path, unraisable, wait_error, leaves, reported
):
    record = tmp_path / "argv.json"
    vantu_command(record=record)
    driver = make_driver(watchpane=True)
    driver.start_watchpane()
    process = driver.watchpane_process
    try:
        wait_for(record.exists, what="the viewer to start")
        driver.watchpane_process = Unkillable(process, wait_error)
        with pytest.raises(leaves):
            driver.stop_watchpane()
        assert [type(error) for error in unraisable] == reported
    finally:
        process.kill()
        process.wait(PEER_TIMEOUT_SEC)


def test_interrupt_while_choosing_a_port_wins_over_a_failed_close(make_driver, monkeypatch, unraisable):
    import socket

    class Socket:
        def bind(self, address):
            raise KeyboardInterrupt

        def close(self):
            raise OSError("close broke")

    monkeypatch.setattr(socket, "socket", lambda *args: Socket())
    driver = make_driver(watchpane=True)
    with pytest.raises(KeyboardInterrupt):
        driver.start_watchpane()
    assert [type(error) for error in unraisable] == [OSError]
