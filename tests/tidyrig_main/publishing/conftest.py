"""Fixtures of the publishing tests: a run driver without its constructor,
and real peers on 127.0.0.1 (a scripted HTTP service, an SMTP server, a
`vantu` command on the search path, the real one or a stand-in)."""

import os
import sys
import textwrap
import time

import pytest
from peers import PEER_TIMEOUT_SEC, RawPeer, free_port, refused_port
from publishing_peers import Mailbox, ScriptedService

from vantu.tidyrig import tidyrig_main


@pytest.fixture
def make_driver(tmp_path):
    """`make_driver(**members)`: a run driver with the members publishing
    reads preset as the constructor presets them, a run-info directory with
    a log file, and an archive directory, all under tmp_path."""

    def make(**members):
        runinfo = tmp_path / "runinfo" / "Tidyrig_2024Jan05_13:07:09.004211"
        runinfo.mkdir(parents=True, exist_ok=True)
        (runinfo / "Tidyrig.log").write_text("clean started\n")
        driver = tidyrig_main.TidyrigMain.__new__(tidyrig_main.TidyrigMain)
        preset = dict(
            no_logdir=False,
            runinfo_dir=str(runinfo),
            archive_dir=str(tmp_path / "archive"),
            no_archive_subdir=False,
            no_upload=False,
            no_mail=False,
            result_id=None,
            task_summary=None,
            task_details=None,
            watchpane=False,
            watchpane_host="localhost",
            watchpane_port="",
            watchpane_callback_url=None,
            watchpane_callback_token=None,
        )
        preset.update(members)
        for name, value in preset.items():
            setattr(driver, name, value)
        return driver

    return make


@pytest.fixture
def service():
    """`service(*answers)`: start a scripted HTTP service; an answer is
    (status, body, content type[, more header fields]) with a body that is
    text, bytes or a mapping sent as JSON."""
    started = []

    def start(*answers):
        started.append(ScriptedService([a if len(a) >= 3 else (a[0], a[1], "text/plain") for a in answers]))
        return started[-1]

    yield start
    for s in started:
        s.close()


@pytest.fixture
def refused_url():
    """A URL on 127.0.0.1 where nothing listens (for the whole test)."""
    with refused_port() as port:
        yield "http://127.0.0.1:%d/upload" % port


@pytest.fixture
def smtp_servers(monkeypatch):
    """`smtp_servers(goodbye)`: starts a real SMTP server on 127.0.0.1 that
    answers QUIT with `goodbye` (see Mailbox) and points the mail class at
    it through the settings; gives its mailbox."""
    from aiosmtpd.controller import Controller

    started = []

    def start(goodbye="221 Bye"):
        mailbox = Mailbox(goodbye)
        controller = Controller(mailbox, hostname="127.0.0.1", port=free_port(), ready_timeout=PEER_TIMEOUT_SEC)
        controller.start()
        started.append(controller)
        monkeypatch.setenv("VANTU_SMTP_HOST", "127.0.0.1")
        monkeypatch.setenv("VANTU_SMTP_PORT", str(controller.port))
        return mailbox

    yield start
    for controller in started:
        controller.stop()


@pytest.fixture
def smtp_server(smtp_servers):
    """A real SMTP server on 127.0.0.1 that the mail class is pointed at
    through the settings; gives its mailbox."""
    return smtp_servers()


@pytest.fixture
def fake_time(monkeypatch):
    """Replaces the module's `time` by a clock whose `sleep` only records the
    pause and moves the clock on, so retry tests neither wait nor race."""

    class Clock:
        def __init__(self):
            self.pauses = []
            self.offset = 0.0

        def sleep(self, seconds):
            self.pauses.append(seconds)
            self.offset += seconds

        def gmtime(self, seconds=None):
            return time.gmtime(time.time() + self.offset if seconds is None else seconds)

        def __getattr__(self, name):
            return getattr(time, name)

    clock = Clock()
    monkeypatch.setattr(tidyrig_main, "time", clock)
    return clock


@pytest.fixture
def vantu_command(tmp_path, monkeypatch):
    """Puts a `vantu` command beside the interpreter, where the tool looks
    for its viewer (`sys.executable` is a link to the real one in the same
    folder, for the tool run here and for one run by it), and first on the
    search path. `vantu_command()` gives one that dispatches `vantu logs
    view` to the viewer; `vantu_command(record=path)` one that listens on
    the host and port it is given (not with `listen=False`; with
    `listen_when`, a path, only once that exists), writes its arguments to
    `path` as JSON and then waits to be ended (with `ignore_term`, it
    ignores SIGTERM)."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "python").symlink_to(sys.executable)

    def install(record=None, ignore_term=False, listen=True, listen_when=None):
        if record is None:
            body = """
                import sys
                from vantu.logs.view import main
                assert sys.argv[1:3] == ["logs", "view"], sys.argv
                sys.exit(main(sys.argv[3:]))
            """
        else:
            body = f"""
                import json, os, signal, socket, sys, time
                if {ignore_term!r}:
                    signal.signal(signal.SIGTERM, signal.SIG_IGN)
                if {listen!r} and "--port" in sys.argv:
                    gate = {listen_when!r}
                    deadline = time.monotonic() + 60
                    while gate is not None and not os.path.exists(gate) and time.monotonic() < deadline:
                        time.sleep(0.01)
                    server = socket.socket()
                    host, port = (sys.argv[sys.argv.index(name) + 1] for name in ("--host", "--port"))
                    try:
                        server.bind((host, int(port)))
                        server.listen()
                    except (ValueError, OSError):
                        pass
                with open({str(record)!r} + ".part", "w") as fh:
                    json.dump(sys.argv, fh)
                os.replace({str(record)!r} + ".part", {str(record)!r})
                while True:
                    time.sleep(0.1)
            """
        script = bin_dir / "vantu"
        script.write_text("#!%s\n%s" % (sys.executable, textwrap.dedent(body)))
        script.chmod(0o755)
        return script

    monkeypatch.setenv("PATH", str(bin_dir) + os.pathsep + os.environ.get("PATH", ""))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(p for p in sys.path if p))
    monkeypatch.setattr(sys, "executable", str(bin_dir / "python"))
    return install


@pytest.fixture
def tool_env(tmp_path):
    """`tool_env()`: the environment of now for a run of the real `vantu`
    console command, found first on the search path as a user's shell finds
    it, with tmp_path (the lab's folder) first on the import path; the login
    name is carol."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "vantu").write_text("#!%s\nimport sys\nfrom vantu.cli import main\nsys.exit(main())\n" % sys.executable)
    (bin_dir / "vantu").chmod(0o755)

    def env():
        values = dict(
            os.environ, LOGNAME="carol", USER="carol", PATH=str(bin_dir) + os.pathsep + os.environ.get("PATH", "")
        )
        values["PYTHONPATH"] = os.pathsep.join([str(tmp_path)] + [p for p in sys.path if p])
        return values

    return env


@pytest.fixture
def raw_peer():
    """Starts raw TCP peers (`raw_peer(shape)`), each closed after the test
    with every thread of it ended."""
    started = []

    def start(shape):
        started.append(RawPeer(shape))
        return started[-1]

    yield start
    for peer in started:
        peer.close()
        assert not any(thread.is_alive() for thread in [peer.acceptor] + peer.threads)
