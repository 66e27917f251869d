"""A results token that a clean's texts quote (a login failure that shows
what it sent, a detail a passing cleaner adds to its record, an outcome that
cannot be sent), over a whole `vantu clean` run: no file of the run-info
directory and no archive member holds it, read raw or through its YAML, nor
a token of many short words split over lines by a YAML dump."""

import io
import json
import os
import re
import subprocess
import textwrap
import zipfile

import pytest
import yaml

RUN_TIMEOUT_SEC = 120

TOKENS = [
    pytest.param("login-Secret-4711", id="one word"),
    # the option takes several words, joined by one blank
    pytest.param("ab cd ef gh ij kl mn op qr st uv wx yz", id="many words"),
]


# the cleaner, the run's exit status, and what the device's record still says
CLEANERS = [
    pytest.param(
        "Refused", 1, "PermissionError: the console of R1 refused the login with the access token ******", id="raises"
    ),
    pytest.param("Noted", 0, "the console of R1 took the access token ******", id="adds a detail"),
    pytest.param(
        "Unsendable",
        1,
        "Could not send the clean outcome of device 'R1': TypeError: the session of R1 holds the access token ******",
        id="outcome not sent",
    ),
]


def write_lab(root, cleaner):
    (root / "lab_refused.py").write_text(
        textwrap.dedent(
            """
            import sys
            from vantu.tidyrig.bases import BaseCleaner

            def token():
                at = sys.argv.index("-result_postback_token") + 1
                words = []
                while at < len(sys.argv) and not sys.argv[at].startswith("-"):
                    words.append(sys.argv[at])
                    at += 1
                return " ".join(words)

            class Refused(BaseCleaner):
                def clean(self, device):
                    # the token at many columns: a dump that folds the line splits some
                    tried = ", ".join(token()[:n] + token() for n in range(9))
                    raise PermissionError(
                        "the console of %s refused the login with the access token %s (as sent: %r); "
                        "tried: %s" % (device.name, token(), token(), tried)
                    )

            class Noted(BaseCleaner):
                def clean(self, device, reporter):
                    tried = ", ".join(token()[:n] + token() for n in range(9))
                    reporter.add_detail(
                        "the console of %s took the access token %s (as sent: %r); tried: %s"
                        % (device.name, token(), token(), tried)
                    )

            class Session(object):
                def __init__(self, device):
                    self.device = device

                def __reduce__(self):
                    tried = ", ".join(token()[:n] + token() for n in range(9))
                    raise TypeError(
                        "the session of %s holds the access token %s (as sent: %r); tried: %s"
                        % (self.device, token(), token(), tried)
                    )

            class Unsendable(BaseCleaner):
                # the clean passes, its outcome cannot reach the engine
                def clean(self, device):
                    device.clean["session"] = Session(device.name)
            """
        )
    )
    (root / "testbed.yaml").write_text("testbed:\n  name: tokentb\ndevices:\n  R1: {os: linux}\n")
    (root / "clean.yaml").write_text(
        "cleaners:\n  C:\n    class: lab_refused.%s\n    devices: [R1]\ndevices:\n  R1: {}\n" % cleaner
    )


@pytest.fixture
def refused_run(tmp_path, tool_env, monkeypatch, service, smtp_server):
    """`refused_run(cleaner, token)`: a run whose one device's cleaner quotes
    the results token; gives the run's files, archive members and mails."""

    def run(cleaner, token):
        write_lab(tmp_path, cleaner)
        resultra = service(*[(200, {"log_viewer_link": "http://results.local/1"})] * 3)
        env = tool_env()
        proc = subprocess.run(
            [
                "vantu", "clean", "-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml",
                "-runinfo_dir", str(tmp_path / "runinfo"), "-archive_dir", str(tmp_path / "archive"),
                "-result_id", "R-1", "-related_id", "J-1", "-result_postback_url", resultra.url,
                "-result_postback_token", *token.split(" "), "-no_upload",
            ],
            cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=RUN_TIMEOUT_SEC,
        )  # fmt: skip
        [runinfo] = [os.path.join(tmp_path / "runinfo", name) for name in os.listdir(tmp_path / "runinfo")]
        [archive] = [os.path.join(d, f) for d, _, files in os.walk(tmp_path / "archive") for f in files]
        files = {}
        for folder, _, names in os.walk(runinfo):
            for name in names:
                with open(os.path.join(folder, name), "rb") as fh:
                    files["run-info file " + os.path.relpath(os.path.join(folder, name), runinfo)] = fh.read()
        with open(archive, "rb") as fh, zipfile.ZipFile(io.BytesIO(fh.read())) as zf:
            for info in zf.infolist():
                if not info.is_dir():
                    files["archive member " + info.filename] = zf.read(info)
        for i in range(len(resultra.requests)):
            with zipfile.ZipFile(io.BytesIO(resultra.form(i)["archive"][1])) as zf:
                for info in zf.infolist():
                    files["posted member %s (post %d)" % (info.filename, i)] = zf.read(info)
        mails = [m["data"].encode() for m in smtp_server.messages]
        return proc, files, mails

    return run


def texts_of(data):
    """Every text a YAML document holds, keys and values."""
    if isinstance(data, str):
        yield data
    elif isinstance(data, dict):
        for key, value in data.items():
            yield from texts_of(key)
            yield from texts_of(value)
    elif isinstance(data, (list, tuple)):
        for item in data:
            yield from texts_of(item)


def leaks(token, where, data):
    """Where `data` holds the token in clear: as written (its quoted forms
    too), split over lines as a YAML dump folds it, or in its YAML's texts."""
    found = []
    for form in {token, repr(token)[1:-1], json.dumps(token)[1:-1], token.replace("'", "''")}:
        if form.encode() in data:
            found.append("%s: %r" % (where, form))
    # the words with line breaks, indents and a quoted line's escapes between
    folded = rb"[\s\\]+".join(re.escape(word.encode()) for word in token.split(" "))
    if re.search(folded, data):
        found.append("%s: folded" % where)
    if where.endswith(".yaml"):
        try:
            loaded = yaml.safe_load(data)
        except yaml.YAMLError:
            loaded = None
        for text in texts_of(loaded):
            if token in text or token in " ".join(text.split()):
                found.append("%s: read as YAML" % where)
    return found


@pytest.mark.parametrize("token", TOKENS)
@pytest.mark.parametrize("cleaner, status, detail", CLEANERS)
def test_a_token_in_a_cleans_texts_is_in_clear_nowhere(refused_run, cleaner, status, detail, token):
    proc, files, mails = refused_run(cleaner, token)
    output = proc.stdout.decode(errors="replace")
    assert proc.returncode == status, output
    assert files and mails
    found = []
    for where, data in list(files.items()) + [("the screen", proc.stdout)] + [("mail", m) for m in mails]:
        found += leaks(token, where, data)
    assert not found
    # The device's record still tells what the clean said, the token masked.
    [record] = [data for where, data in files.items() if where.startswith("run-info file clean_reports/")]
    details = "\n".join(yaml.safe_load(record)["details"])
    assert detail in details
