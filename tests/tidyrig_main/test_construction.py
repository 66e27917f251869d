"""Building the run driver: presets and the option merge, the run-info
directory, the logging set-up, the guarded loading with its copies and its
failure path, and the environment record."""

import io
import logging
import os
import subprocess
import sys

import pytest
import yaml

from vantu.log import managed_handlers
from vantu.tidyrig import tidyrig_main as tm


@pytest.fixture
def made(monkeypatch):
    """The temporary directories the driver makes, in the order made."""
    made = []
    real = tm.TemporaryDirectory

    def remember(*args, **kwargs):
        made.append(real(*args, **kwargs))
        return made[-1]

    monkeypatch.setattr(tm, "TemporaryDirectory", remember)
    return made


def read(path):
    with open(path) as stream:
        return stream.read()


def test_presets_without_command_line(build, argv, publishing):
    argv("tidyrig", "-testbed_file", "ignored.yaml")
    driver = build(testbed_file=None, unknown_keyword=1)
    assert driver.testbed_file is None and driver.clean_files is None
    assert driver.runinfo_dir is None and os.path.isdir(driver.tmplogdir.name)
    assert driver.help_requested is False and driver.bringup is None
    assert driver.clean_separator == ":" and driver.watchpane is False and driver.watchpane_host == "localhost"
    assert driver.image_sets == {} or not driver.image_sets
    for absent in ("related_id", "result_postback_url", "result_postback_token", "archive_name"):
        assert not hasattr(driver, absent)
    assert driver.cli == "tidyrig -testbed_file ignored.yaml"
    driver.cleanup()
    assert not os.path.exists(driver.tmplogdir.name)


# The constructor's keywords that become members before the option parsers
# are built; `commandline` and `legacy` go to the parsers instead.
PRESET_KEYWORDS = (
    "testbed_file",
    "clean_files",
    "clean_devices",
    "loglevel",
    "logdir",
    "no_logdir",
    "orchestrator",
    "debug",
    "no_mail",
    "device_image_deprecated",
    "os_image_deprecated",
    "clean_separator",
    "device_image",
    "os_image",
    "group_image",
    "platform_image",
    "no_upload",
    "runinfo_dir",
    "archive_dir",
    "no_archive_subdir",
)


def test_every_keyword_reaches_its_own_member(argv, publishing):
    class Stop(Exception):
        pass

    seen = {}

    class Probe(tm.TidyrigMain):
        def configure_local_parser(self, commandline, legacy):
            seen.update(vars(self), commandline=commandline, legacy=legacy)
            raise Stop

    argv("tidyrig")
    values = {name: f"value of {name}" for name in (*PRESET_KEYWORDS, "commandline", "legacy")}
    with pytest.raises(Stop):
        Probe(**values)
    assert {name: seen[name] for name in values} == values


def test_option_merge_and_run_info_directory(build, argv, publishing, lab, tmp_path, caplog):
    root = tmp_path / "runs"
    argv(
        "tidyrig",
        "-testbed_file",
        str(lab / "testbed.yaml"),
        "-clean_file",
        str(lab / "clean.yaml"),
        "-clean_devices",
        "A",
        "B",
        "-logdir",
        str(root),
        "-loglevel",
        "debug",
        "-result_postback_token",
        "t0kenV4lue",
        "-pdb",
    )
    with caplog.at_level(logging.WARNING, logger="vantu.tidyrig.tidyrig_main"):
        driver = build(commandline=True, testbed_file="keyword.yaml", debug=False)
    assert driver.testbed_file == str(lab / "testbed.yaml")
    assert driver.clean_devices == [["A", "B"]]  # joined, then validated
    assert driver.debug is True  # by -pdb
    assert driver.result_postback_token == "t0kenV4lue"
    assert "t0kenV4lue" not in driver.cli and "******" in driver.cli
    assert caplog.messages.count("DeprecationWarning: --logdir is deprecated. Use --runinfo-dir instead") == 1
    assert os.path.dirname(driver.runinfo_dir) == str(root)
    assert os.path.basename(driver.runinfo_dir).startswith("Tidyrig_")
    assert logging.getLogger().level == logging.DEBUG
    assert logging.getLogger("asyncio").level == logging.WARNING
    assert managed_handlers.tasklog.logfile == os.path.join(driver.runinfo_dir, "Tidyrig.log")
    assert driver.reporter.directory == driver.runinfo_dir
    files = sorted(os.listdir(driver.runinfo_dir))
    assert files == [
        "Tidyrig.log",
        "env.txt",
        "testbed.clean.extended.yaml",
        "testbed.clean.yaml",
        "testbed.static.yaml",
    ]


@pytest.mark.parametrize("word", ["--pdb", "-pdb=1", "x-pdb"])
def test_only_a_whole_pdb_word_counts(build, argv, publishing, word):
    argv("tidyrig", word)
    assert build().debug is False


def test_no_logdir_uses_a_temporary_directory(build, argv, publishing, tmp_path):
    argv("tidyrig", "-no_logdir", "-runinfo_dir", str(tmp_path / "r"))
    driver = build(commandline=True, no_mail=True)
    assert driver.runinfo_dir is None and not (tmp_path / "r").exists()
    assert os.path.basename(driver.tmplogdir.name).startswith("tidyrig")
    assert driver.reporter.directory == driver.tmplogdir.name
    assert os.path.exists(os.path.join(driver.tmplogdir.name, "Tidyrig.log"))
    driver.cleanup()


def test_clean_file_copies_are_numbered(build, argv, publishing, lab, tmp_path):
    extra = lab / "extra.yaml"
    extra.write_text("devices:\n  A: {x: 1}\n")
    argv(
        "tidyrig",
        "-clean_file",
        str(lab / "clean.yaml"),
        str(extra),
        str(extra),
        "-runinfo_dir",
        str(tmp_path / "r"),
    )
    driver = build(commandline=True)
    copies = {name: read(os.path.join(driver.runinfo_dir, name)) for name in os.listdir(driver.runinfo_dir)}
    assert copies["testbed.clean1.yaml"] == (lab / "clean.yaml").read_text()
    assert copies["testbed.clean2.yaml"] == copies["testbed.clean3.yaml"] == extra.read_text()
    assert "testbed.static.yaml" not in copies
    extended = yaml.safe_load(copies["testbed.clean.extended.yaml"])
    assert extended["cleaners"]["Noop"]["class"] == "<class 'lab_noop.Noop'>"
    assert driver.cleaninfo["cleaners"]["Noop"]["class"].__name__ == "Noop"  # the driver's copy is untouched


def test_extended_file_that_cannot_be_written_is_passed_over(build, argv, publishing, lab, tmp_path, monkeypatch):
    argv("tidyrig", "-clean_file", str(lab / "clean.yaml"), "-runinfo_dir", str(tmp_path / "r"))
    real_mkdir = os.mkdir

    def mkdir(path, *args, **kwargs):
        real_mkdir(path, *args, **kwargs)
        if os.path.basename(path).startswith("Tidyrig_"):  # the run-info directory
            real_mkdir(os.path.join(path, "testbed.clean.extended.yaml"))

    monkeypatch.setattr(tm.os, "mkdir", mkdir)
    driver = build(commandline=True)
    assert os.path.isdir(os.path.join(driver.runinfo_dir, "testbed.clean.extended.yaml"))


def test_devices_from_clean_file_unless_given(build, argv, publishing, lab):
    (lab / "clean.yaml").write_text((lab / "clean.yaml").read_text() + "clean_devices: [A, C]\n")
    argv("tidyrig", "-clean_file", str(lab / "clean.yaml"), "-no_logdir")
    assert build(commandline=True).clean_devices == [["A", "C"]]
    argv("tidyrig", "-clean_file", str(lab / "clean.yaml"), "-no_logdir", "-clean_devices", "B")
    assert build(commandline=True).clean_devices == [["B"]]


def test_deprecated_image_options_warn_in_order(build, argv, publishing, caplog):
    argv("tidyrig", "-no_logdir", "-clean_platform", "p:x", "-clean_image", "d:y")
    with caplog.at_level(logging.WARNING, logger="vantu.tidyrig.tidyrig_main"):
        build(commandline=True)
    assert [m for m in caplog.messages if m.startswith("DeprecationWarning")] == [
        "DeprecationWarning: --clean-image is deprecated. Use --clean-device-image instead",
        "DeprecationWarning: --clean-platform is deprecated. Use --clean-os-image instead",
    ]


@pytest.mark.parametrize("runinfo", [True, False])
def test_guarded_failure_reports_publishes_cleans_up_and_exits_1(
    build, argv, publishing, tmp_path, runinfo, caplog, made
):
    missing = str(tmp_path / "missing.yaml")
    words = ["tidyrig", "-clean_file", missing]
    words += ["-runinfo_dir", str(tmp_path / "r")] if runinfo else ["-no_logdir"]
    argv(*words)
    with pytest.raises(SystemExit) as ended, caplog.at_level(logging.ERROR):
        build(commandline=True)
    assert ended.value.code == 1
    assert publishing.names() == ["upload_results_to_resultra_if_required"]
    assert any("Tidyrig has failed at an early stage (main)." in m for m in caplog.messages)
    assert all(not os.path.exists(d.name) for d in made)
    assert bool(made) is not runinfo


def test_interrupt_while_loading_removes_the_temporary_directory(build, argv, publishing, monkeypatch, made):
    argv("tidyrig")

    def interrupted(path):
        raise KeyboardInterrupt

    monkeypatch.setattr(tm.testbed_loader, "load", interrupted)
    with pytest.raises(KeyboardInterrupt):
        build()
    assert publishing.calls == [] and made and not os.path.exists(made[0].name)


@pytest.mark.parametrize(
    "load_error, publish_error, reported",
    [
        # Control-C while loading: the constructor removes the directory
        (KeyboardInterrupt(), None, 1),
        # a failed load whose results-service step is interrupted: the
        # failure path removes it, then the constructor tries again
        (OSError("no testbed"), KeyboardInterrupt(), 2),
    ],
)
def test_interrupt_leaves_the_constructor_when_the_removal_fails_too(
    build, argv, publishing, monkeypatch, made, unraisable, load_error, publish_error, reported
):
    argv("tidyrig")

    def load(path):
        raise load_error

    real = tm.TidyrigMain.cleanup

    def cleanup(self):
        real(self)
        raise OSError("cleanup broke")

    monkeypatch.setattr(tm.testbed_loader, "load", load)
    monkeypatch.setattr(tm.TidyrigMain, "cleanup", cleanup)
    if publish_error is not None:
        publishing.fail["upload_results_to_resultra_if_required"] = publish_error
    with pytest.raises(KeyboardInterrupt):
        build()
    assert [type(error) for error in unraisable] == [OSError] * reported
    assert made and not os.path.exists(made[0].name)


def test_interrupt_while_writing_the_extended_file_is_not_lost_to_its_close(
    build, argv, publishing, lab, tmp_path, monkeypatch, unraisable
):
    """The close's ordinary error is passed over, as one of the write is; it
    does not take the place of Control-C in the write."""
    argv("tidyrig", "-clean_file", str(lab / "clean.yaml"), "-runinfo_dir", str(tmp_path / "r"))

    class Unclosable:
        def __init__(self, stream):
            self.stream = stream

        def write(self, text):
            return self.stream.write(text)

        def close(self):
            self.stream.close()
            raise OSError("close broke")

    real_dump = yaml.dump

    def dump(data, stream=None, **kwargs):
        if isinstance(stream, Unclosable):
            raise KeyboardInterrupt
        return real_dump(data, stream, **kwargs)

    def open_(path, *args, **kwargs):
        stream = open(path, *args, **kwargs)
        return Unclosable(stream) if os.path.basename(path) == "testbed.clean.extended.yaml" else stream

    monkeypatch.setattr(tm, "open", open_, raising=False)
    monkeypatch.setattr(tm.yaml, "dump", dump)
    with pytest.raises(KeyboardInterrupt):
        build(commandline=True)
    assert unraisable == []


def test_failing_log_level_leaves_no_temporary_directory(build, argv, publishing, made):
    argv("tidyrig")
    with pytest.raises(ValueError):
        build(loglevel="LOUDEST")
    assert made and not os.path.exists(made[0].name)


class FdStream(io.StringIO):
    name = 7  # a stream opened on a file descriptor is named by the number


@pytest.mark.parametrize(
    "stream_name, coloured",
    [("<stdout>", True), ("/tmp/my-stderr.log", True), ("/tmp/other.log", False), (7, False)],
)
def test_screen_formatter_choice(build, argv, publishing, stream_name, coloured):
    argv("tidyrig")
    stream = FdStream()
    stream.name = stream_name
    handler = logging.StreamHandler(stream)
    original = handler.formatter
    logging.getLogger().addHandler(handler)
    driver = build()
    assert isinstance(handler.formatter, tm.ColouredScreenFormatter) is coloured
    if not coloured:
        assert handler.formatter is original
    driver.cleanup()


def test_env_record_masks_secrets_and_tokens(build, argv, publishing, tmp_path, monkeypatch):
    monkeypatch.setenv("MY_API_TOKEN", "tok-in-env")
    monkeypatch.setenv("DB_PASSWORD", "pw-in-env")
    monkeypatch.setenv("PLAIN_SETTING", "visible-value")
    monkeypatch.setattr(
        tm,
        "write_env_variables",
        lambda fh: fh.write("".join("%s=%s\n" % (k, v) for k, v in sorted(os.environ.items()))),
    )
    argv(
        "tidyrig",
        "-runinfo_dir",
        str(tmp_path / "r"),
        "-result_postback_token",
        "resultTokenXYZ",
        "-watchpane_callback_token=cbTokenABC",
    )
    driver = build(commandline=True)
    text = read(os.path.join(driver.runinfo_dir, "env.txt"))
    for secret in ("tok-in-env", "pw-in-env", "resultTokenXYZ", "cbTokenABC"):
        assert secret not in text
    assert "MY_API_TOKEN=******" in text and "PLAIN_SETTING=visible-value" in text
    log = read(os.path.join(driver.runinfo_dir, "Tidyrig.log"))
    assert "resultTokenXYZ" not in log and "cbTokenABC" not in log


def test_env_record_masks_a_quoted_token_word_shown_bare(build, argv, publishing, tmp_path, monkeypatch):
    monkeypatch.setattr(tm, "write_env_variables", lambda fh: fh.write("LAST_ERROR=no access for abcdefgh12\n"))
    argv("tidyrig", "-runinfo_dir", str(tmp_path / "r"), '--watchpane-callback-token=Bearer "abcdefgh12"')
    driver = build(commandline=True)
    text = read(os.path.join(driver.runinfo_dir, "env.txt"))
    assert "abcdefgh12" not in text and "LAST_ERROR=no access for ******" in text


def test_env_record_writer_may_hand_the_file_to_a_child_process(build, argv, publishing, tmp_path, monkeypatch):
    token = "env-s3cr3t-token"

    def listing(fh):
        fh.write("[Python packages]\n")
        fh.flush()
        child = "import sys; sys.stdout.write('pkg==1 built with ' + sys.argv[1] + '\\n')"
        subprocess.run([sys.executable, "-c", child, token], stdout=fh, check=True, timeout=60)
        fh.write("python 3\n")

    monkeypatch.setattr(tm, "write_pip_pkgs", listing)
    argv("tidyrig", "-runinfo_dir", str(tmp_path / "r"), "-result_postback_token", token)
    driver = build(commandline=True)
    text = read(os.path.join(driver.runinfo_dir, "env.txt"))
    assert "[Python packages]\npkg==1 built with ******\npython 3\n" in text and token not in text
    assert "[Runtime values]" in text and "[Tcl packages]" in text
    assert not [name for name in os.listdir(driver.runinfo_dir) if name.endswith(".part")]


@pytest.mark.parametrize("token", ["x", "a\\b", "it's", '"q"\nz'])
def test_env_record_masks_a_short_token_in_the_argument_list_only(
    build, argv, publishing, tmp_path, monkeypatch, token
):
    monkeypatch.setattr(tm, "write_env_variables", lambda fh: fh.write("NOTE=%s\n" % token))
    argv("tidyrig", "-runinfo_dir", str(tmp_path / "r"), "-watchpane_callback_token", token, "-no_mail")
    driver = build(commandline=True)
    text = read(os.path.join(driver.runinfo_dir, "env.txt"))
    assert "'-watchpane_callback_token', '******', '-no_mail'" in text
    # Too short for free text: the rest of the record is left as written.
    assert "NOTE=%s\n" % token in text and "[Python packages]" in text
    assert driver.runtime_env.argv[-2] == token


def test_env_record_keeps_what_was_written_before_a_failure(build, argv, publishing, tmp_path, monkeypatch):
    def half(fh):
        fh.write("FIRST=1\n")
        raise OSError("writer broke")

    monkeypatch.setattr(tm, "write_env_variables", half)
    argv("tidyrig", "-runinfo_dir", str(tmp_path / "r"))
    with pytest.raises(SystemExit):
        build(commandline=True)
    (run,) = os.listdir(tmp_path / "r")
    text = read(tmp_path / "r" / run / "env.txt")
    assert "[Runtime values]" in text and text.endswith("FIRST=1\n")


class OsRemoveInterrupted:
    """The os module, whose remove raises the given interrupt (Control-C
    while a file is removed)."""

    def __init__(self, interrupt):
        self.interrupt = interrupt
        self.removed = []

    def remove(self, path):
        self.removed.append(os.path.basename(path))
        raise self.interrupt("while removing")

    def __getattr__(self, name):
        return getattr(os, name)


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("failing", ["write", "replace"])
def test_an_interrupt_while_a_record_that_failed_to_be_put_in_place_is_removed_passes(
    build, argv, publishing, tmp_path, monkeypatch, interrupt, failing
):
    def refused(*args):
        raise OSError("no room")

    fake_os = OsRemoveInterrupted(interrupt)
    setattr(fake_os, failing, refused)
    monkeypatch.setattr(tm, "os", fake_os)
    argv("tidyrig", "-runinfo_dir", str(tmp_path / "r"), "-result_postback_token", "resultTokenXYZ")
    with pytest.raises(interrupt) as info:
        build(commandline=True)
    assert str(info.value) == "while removing"
    # the masked record's own new file, and nothing else
    assert len(fake_os.removed) == 1 and fake_os.removed[0].startswith(".env.txt.")


def test_clean_information_dump_masks_secret_values(build, argv, publishing, lab, caplog):
    (lab / "clean.yaml").write_text((lab / "clean.yaml").read_text().replace("A: {}", "A: {password: hunter2}"))
    argv("tidyrig", "-clean_file", str(lab / "clean.yaml"), "-no_logdir")
    with caplog.at_level(logging.INFO, logger="vantu.tidyrig.tidyrig_main"):
        driver = build(commandline=True)
    assert driver.cleaninfo["devices"]["A"]["password"] == "hunter2"
    assert "hunter2" not in caplog.text and "Clean Information" in caplog.text


def test_the_framework_parser_replaces_the_table(build, argv, publishing):
    from vantu.tidyrig.utils import ArgvQuotingParser

    argv("vantu", "-testbed_file", "x", "-custom", "7", "-no_logdir")
    framework = ArgvQuotingParser(add_help=False)
    framework.add_argument("-custom")
    framework.add_argument("-no_logdir", action="store_true")
    before = list(tm.ExtendableFormatter.usages)
    driver = build(commandline=True, parser=framework)
    assert driver.local_parser is framework and driver.custom == "7"
    assert driver.testbed_file is None  # the framework's parser does not know it
    assert tm.ExtendableFormatter.usages == before
    assert sys.argv == ["vantu", "-testbed_file", "x", "-custom", "7", "-no_logdir"]


def python_unpack_error(value):
    try:
        _name, _value = value
    except (TypeError, ValueError) as error:
        return type(error), str(error)
    raise AssertionError("unpacked")


class OddItems(dict):
    """Parsed options whose items end with one that is no name-value pair."""

    extra = None

    def items(self):
        return list(dict.items(self)) + [self.extra]


@pytest.mark.parametrize("extra", [("a", 1, 2), 7], ids=repr)
@pytest.mark.parametrize("odd_call", [0, 1], ids=["local options", "run options"])
def test_parsed_options_that_are_not_pairs_fail_as_unpacking_fails(
    build, argv, publishing, monkeypatch, caplog, odd_call, extra
):
    argv("tidyrig")
    real = tm.parse_cli_args
    calls = []

    def parse(parser):
        parsed = real(parser)
        calls.append(parser)
        if len(calls) - 1 == odd_call:
            parsed = OddItems(parsed)
            parsed.extra = extra
        return parsed

    monkeypatch.setattr(tm, "parse_cli_args", parse)
    kind, text = python_unpack_error(extra)
    if odd_call == 0:
        # before the guarded part: the error leaves the constructor
        with pytest.raises(kind) as raised:
            build()
        assert str(raised.value) == text
    else:
        with pytest.raises(SystemExit), caplog.at_level(logging.ERROR):
            build()
        assert "%s: %s" % (kind.__name__, text) in caplog.text
