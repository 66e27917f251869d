"""A cleaner module that configures logging at import, the standard way
(dictConfig or fileConfig, which close every handler and disable the
loggers there are): the run's lines still reach the task log and the
screen, and the plug-in's own logging works as it set it up."""

import glob
import os
import zipfile

import pytest
from driver_helpers import run_clean_command

DICT_CONFIG = """
logging.config.dictConfig({{
    "version": 1,
    "handlers": {{"own": {{"class": "logging.FileHandler", "filename": {own!r}, "level": "DEBUG"}}}},
    "loggers": {{"lab_cleaners": {{"handlers": ["own"], "level": "DEBUG", "propagate": False}}}},
    {root}
}})
"""

FILE_CONFIG = """
[loggers]
keys=root,lab_cleaners

[handlers]
keys=own

[formatters]
keys=

[logger_root]
level=WARNING
handlers=

[logger_lab_cleaners]
level=DEBUG
handlers=own
propagate=0
qualname=lab_cleaners

[handler_own]
class=FileHandler
args=({own!r},)
"""

CLEANERS = """
import logging, logging.config
{configure}
log = logging.getLogger("lab_cleaners")
log.info("lab cleaners loaded")
from vantu.tidyrig.bases import BaseCleaner


class LabCleaner(BaseCleaner):
    def clean(self, device):
        log.info("lab cleaner on %s", device.name)
        if device.name == "R2":
            raise RuntimeError("R2 does not answer")
"""

CONFIGURATIONS = {
    # the usual: its own file, the tool's loggers disabled by default
    "dictConfig": DICT_CONFIG.replace("{root}", ""),
    # and one that takes the root logger too, at WARNING, with no handler
    "dictConfig of the root": DICT_CONFIG.replace("{root}", '"root": {{"level": "WARNING", "handlers": []}},'),
    "fileConfig": "logging.config.fileConfig({ini!r})",
}


@pytest.mark.parametrize("configuration", sorted(CONFIGURATIONS))
def test_a_plugins_logging_configuration_keeps_the_runs_lines(tmp_path, configuration):
    own = str(tmp_path / "lab_cleaners.log")
    ini = str(tmp_path / "lab_logging.ini")
    with open(ini, "w") as stream:
        stream.write(FILE_CONFIG.format(own=own))
    configure = CONFIGURATIONS[configuration].format(own=own, ini=ini)
    (tmp_path / "lab_cleaners.py").write_text(CLEANERS.format(configure=configure))
    (tmp_path / "testbed.yaml").write_text("testbed:\n  name: tb\ndevices:\n  R1: {os: iosxe}\n  R2: {os: iosxe}\n")
    (tmp_path / "clean.yaml").write_text(
        "cleaners:\n  C:\n    class: lab_cleaners.LabCleaner\n    devices: [R1, R2]\ndevices:\n  R1: {}\n  R2: {}\n"
    )
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml"]
    args += ["-runinfo_dir", "runs", "-archive_dir", "runs/archive", "-no_mail"]
    status, screen = run_clean_command(tmp_path, args, VANTU_LOG_ARCHIVE_URL=None)
    assert status == 1, screen[-4000:]
    [runinfo] = glob.glob(str(tmp_path / "runs" / "Tidyrig_*"))
    with open(os.path.join(runinfo, "Tidyrig.log"), encoding="utf-8") as stream:
        task_log = stream.read()
    [archive] = glob.glob(str(tmp_path / "runs" / "archive" / "*" / "*.zip"))
    with zipfile.ZipFile(archive) as packed:
        archived = packed.read("Tidyrig.log").decode("utf-8")
    for line in ("Clean of device R1 passed", "Clean of device R2 failed", "Executing tidyrig on testbed: tb"):
        assert line in task_log and line in archived and line in screen, (line, task_log[-3000:])
    assert "Logging error" not in screen, screen[-4000:]
    # the plug-in's own file got its lines, from the import and from the
    # clean workers alike, and its logger still writes nowhere else
    with open(own, encoding="utf-8") as stream:
        lines = stream.read()
    assert "lab cleaners loaded" in lines and "lab cleaner on R1" in lines and "lab cleaner on R2" in lines
    assert "lab cleaner on R1" not in task_log
