"""Token masking that never fails open, through the run driver's real log
set-up: a log call whose arguments cannot all be shown, and a token as the
command line gives it when it holds a byte that is not UTF-8 (a surrogate
escape in the interpreter, the byte itself in files)."""

import io
import json
import logging
import os
import subprocess
import sys
import zipfile

import pytest
import yaml

from vantu.datastructures import AttrDict
from vantu.tidyrig import tidyrig_main

TOKENS = [
    pytest.param("supersecret-token-123", id="utf-8"),
    pytest.param("supersecret\udcff-token-123", id="byte not utf-8"),
    pytest.param("supersecret-\xe9\udcff-token", id="letter not ascii, byte not utf-8"),
]


class Unprintable:
    """Its text cannot be made; its representation can."""

    def __str__(self):
        raise ValueError("no text")

    def __repr__(self):
        return "<Unprintable>"


class Unshowable(Unprintable):
    """Neither its text nor its representation can be made."""

    def __repr__(self):
        raise ValueError("no representation")


class ShowsTokenWhenAsked:
    """Its text cannot be made; its representation holds the token."""

    def __init__(self, token):
        self.token = token

    def __str__(self):
        raise ValueError("no text")

    def __repr__(self):
        return "Holder(%r)" % self.token


def forms(token):
    """The token and the escaped forms a record may give it, as bytes (a
    surrogate escape as the byte it stands for): also those of its bytes, as
    log lines show bytes and as reports and mails show a byte that is not
    UTF-8."""
    texts = {token, repr(token)[1:-1], ascii(token)[1:-1], json.dumps(token)[1:-1]}
    texts.add(yaml.dump(token, default_style='"', width=float("inf")).strip()[1:-1])
    raw = os.fsencode(token)
    texts |= {repr(raw)[2:-1], raw.decode("utf-8", "backslashreplace"), raw.decode("utf-8", "replace")}
    return {os.fsencode(text) for text in texts}


def leaks(token, **texts):
    return ["%s holds %r" % (where, form) for where, data in texts.items() for form in forms(token) if form in data]


@pytest.fixture
def driver(argv, tmp_path):
    """`driver(token)`: a run driver built on a command line with the token,
    logging set up as for a run; a screen handler on the root logger records
    what it writes. Gives the driver, the screen and the task log's path."""
    built = []

    def build(token):
        screen = io.StringIO()
        handler = logging.StreamHandler(screen)
        handler.setFormatter(logging.Formatter("%(message)s"))
        logging.getLogger().addHandler(handler)
        argv("tidyrig", "-runinfo_dir", str(tmp_path / "runinfo"), "-archive_dir", str(tmp_path / "archive"),
             "-result_postback_token", token, "-no_mail")  # fmt: skip
        built.append(tidyrig_main.TidyrigMain(commandline=True))
        # pytest's own capture raises a formatting error where a handler
        # reports it: only the run's handlers stay
        root = logging.getLogger()
        for other in list(root.handlers):
            if type(other).__module__.startswith("_pytest"):
                root.removeHandler(other)
        return built[-1], screen, os.path.join(built[-1].runinfo_dir, "Tidyrig.log")

    yield build
    for made in built:
        made.cleanup()


def read(path):
    with open(path, "rb") as stream:
        return stream.read()


CALLS = [
    # the argument whose text cannot be made is replaced: the line is written
    pytest.param(lambda t: ("%s %s", t, Unprintable()), "****** <unprintable object>", id="text fails"),
    pytest.param(lambda t: ("%s %s", t, Unshowable()), "****** <unprintable object>", id="text and repr fail"),
    pytest.param(lambda t: ("%s %s", t, ShowsTokenWhenAsked(t)), "****** <unprintable object>", id="repr shows it"),
    pytest.param(lambda t: ("%(a)s %(b)s", {"a": t, "b": Unprintable()}), "****** <unprintable object>", id="mapping"),
    # still not formattable: the handler reports it, its arguments masked
    pytest.param(
        lambda t: ("%s %s %s", t, Unprintable()),
        "Arguments: ('******', '<unprintable object>')",
        id="too few arguments",
    ),
]


@pytest.mark.parametrize("token", TOKENS)
@pytest.mark.parametrize("call, shown", CALLS)
def test_a_log_call_that_cannot_be_formatted_shows_no_token(driver, capsys, token, call, shown):
    built, screen, tasklog = driver(token)
    capsys.readouterr()
    logging.getLogger("plugin").info(*call(token))
    reports = capsys.readouterr().err
    texts = {"screen": screen.getvalue(), "handler reports": reports, "task log": read(tasklog)}
    texts = {where: os.fsencode(text) if isinstance(text, str) else text for where, text in texts.items()}
    assert not leaks(token, **texts)
    assert shown.encode() in texts["screen"] + texts["handler reports"]
    assert shown.encode() in texts["task log"] + texts["handler reports"]


BYTES_CALLS = [
    pytest.param(lambda b: ("plain %s", b), "plain b'******'", id="bytes"),
    pytest.param(lambda b: ("plain %r", b), "plain b'******'", id="bytes repr"),
    pytest.param(lambda b: ("plain %s", [b]), "plain [b'******']", id="bytes in a list"),
    pytest.param(lambda b: ("plain %s", bytearray(b)), "plain bytearray(b'******')", id="bytearray"),
    pytest.param(lambda b: ("plain %s", b.decode("utf-8", "backslashreplace")), "plain ******", id="decoded as shown"),
    pytest.param(lambda b: ("plain %s", b.decode("utf-8", "replace")), "plain ******", id="decoded with replacement"),
]


@pytest.mark.parametrize("token", TOKENS)
@pytest.mark.parametrize("call, shown", BYTES_CALLS)
def test_the_bytes_of_a_token_are_masked(driver, capsys, token, call, shown):
    built, screen, tasklog = driver(token)
    logging.getLogger("plugin").info(*call(token.encode("utf-8", "surrogateescape")))
    texts = {"screen": os.fsencode(screen.getvalue()), "task log": read(tasklog)}
    assert not leaks(token, **texts)
    assert shown.encode() in texts["screen"] and shown.encode() in texts["task log"]


NOT_SHOWN = "<log record not shown: its tokens could not be masked>"


class UnformattableRecord(logging.LogRecord):
    """A record whose message cannot be formed (but the fixed text's)."""

    def __init__(self, *args, **kwargs):
        logging.LogRecord.__init__(self, *args, **kwargs)
        self.made = True

    def getMessage(self):
        if self.msg == NOT_SHOWN:
            return self.msg
        raise ValueError("no message")


class ReadOnlyMessage(UnformattableRecord):
    """Not even a masked message can be set."""

    def __setattr__(self, name, value):
        if name == "msg" and getattr(self, "made", False):
            raise AttributeError("read-only message")
        logging.LogRecord.__setattr__(self, name, value)


class UnreadableArguments(UnformattableRecord):
    """Its arguments cannot be read, so they cannot be masked one by one."""

    @property
    def args(self):
        if self.__dict__.get("made"):
            raise ValueError("unreadable arguments")
        return self.__dict__.get("_args")

    @args.setter
    def args(self, value):
        self.__dict__["_args"] = value


@pytest.mark.parametrize(
    "record, shown",
    [
        pytest.param(ReadOnlyMessage, None, id="not written"),
        pytest.param(UnreadableArguments, NOT_SHOWN, id="fixed text"),
    ],
)
def test_a_record_that_cannot_be_masked_is_not_shown(driver, capsys, record, shown):
    token = "supersecret-token-123"
    built, screen, tasklog = driver(token)
    logging.setLogRecordFactory(record)
    try:
        logging.getLogger("plugin").info("%s", token)
    finally:
        logging.setLogRecordFactory(logging.LogRecord)
    texts = {"screen": os.fsencode(screen.getvalue()), "reports": capsys.readouterr().err.encode()}
    texts["task log"] = read(tasklog)
    assert not leaks(token, **texts)
    if shown:
        assert shown.encode() in texts["screen"] and shown.encode() in texts["task log"]


def test_a_token_with_a_byte_that_is_not_utf8_is_masked_everywhere(driver, smtp_server, monkeypatch):
    token = "supersecret\udcff-token-123"
    raw = os.fsencode(token)

    def listing(fh):
        # a writer that hands the record to a child process, which writes bytes
        fh.write("[Python packages]\n")
        fh.flush()
        child = "import os, sys; os.write(1, b'pkg built with ' + os.fsencode(sys.argv[1]) + b'\\n')"
        subprocess.run([sys.executable, "-c", child, token], stdout=fh, check=True, timeout=60)

    monkeypatch.setattr(tidyrig_main, "write_pip_pkgs", listing)
    # a variable holding the command line: written with the byte as \xNN
    monkeypatch.setenv("CI_COMMAND", "vantu clean -result_postback_token " + token)
    built, screen, tasklog = driver(token)
    logging.getLogger("plugin").info("argv %s, token %s", sys.argv, token)
    with open(os.path.join(built.runinfo_dir, "plugin.out"), "wb") as stream:
        stream.write(b"wrote " + raw + b"\n")

    archive = built.generate_archive_file()
    with zipfile.ZipFile(archive) as zf:
        archived = {name: zf.read(name) for name in zf.namelist() if not name.endswith("/")}
    with zipfile.ZipFile(io.BytesIO(built.get_results_zipfile_content())) as zf:
        posted = {name: zf.read(name) for name in zf.namelist()}
    tidyrig_main.send_email_to_user("failed with token " + token)
    built.reporter = AttrDict(details=lambda: AttrDict(tasks=[AttrDict(id=1, name="R1 " + token, sections=[])]))
    built.generate_task_email_reports()

    texts = {"screen": os.fsencode(screen.getvalue()), "task log": read(tasklog), "env.txt": read(
        os.path.join(built.runinfo_dir, "env.txt")), "mail": smtp_server.messages[0]["data"].encode(),
        "report": os.fsencode(built.task_details)}  # fmt: skip
    texts.update(("archive member " + name, data) for name, data in archived.items())
    texts.update(("posted member " + name, data) for name, data in posted.items())
    assert not leaks(token, **texts)
    assert b"'-result_postback_token', '******'" in texts["task log"]
    assert b"token ******" in texts["task log"] and b"token ******" in texts["screen"]
    assert b"pkg built with ******\n" in texts["env.txt"]
    assert b"\nCI_COMMAND=vantu clean -result_postback_token ******\n" in texts["env.txt"]
    assert archived["plugin.out"] == posted["plugin.out"] == b"wrote ******\n"
    assert "failed with token ******" in smtp_server.messages[0]["data"]
    assert built.task_details == "1: R1 ******"


@pytest.mark.parametrize("token", TOKENS)
def test_a_merge_warning_on_a_key_with_a_byte_that_is_not_utf8_is_written_masked(driver, capsys, token):
    """The testbed merge's warning names a key as the file gave it (a lone
    surrogate for a byte that is not UTF-8) and goes through the masking."""
    from vantu.tidyrig import bases

    built, screen, tasklog = driver(token)
    capsys.readouterr()
    plugin = type("Orchestrator", (bases.BringUpWorkerBase,), {"__init__": lambda self: None})()
    plugin.logical_devices, plugin.actual_devices = [], []
    user, orchestrator = {"R\udce9": {"note\udcff": "new " + token}}, {"R\udce9": {"note\udcff": "old"}}
    plugin._merge_testbed_configs(from_items=user, to_items=orchestrator)
    assert orchestrator == user
    line = "Replacing path=/R\udce9/note\udcff : old value=old, new value=new ******."
    reports = capsys.readouterr().err
    assert not leaks(token, screen=os.fsencode(screen.getvalue()), task_log=read(tasklog))
    assert line in screen.getvalue() and "Logging error" not in reports
    assert line.encode("utf-8", "backslashreplace") in read(tasklog)
