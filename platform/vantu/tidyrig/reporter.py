"""Stand-in for the framework's ``tidyrig`` clean reporter: the run
reporter of a clean and the per-device reporters of the clean worker
processes.

Each device reporter keeps its record in memory and, when its run reporter
has a directory, also in a small YAML file of its own under
"<directory>/clean_reports/", so that records written in forked clean
worker processes reach the run reporter in the tool process.
"""

import hashlib
import io
import logging
import os
import re

import yaml

from vantu.datastructures import AttrDict
from vantu.log import out_of_room
from vantu.results import Errored, TestableId, result_from_name
from vantu.tidyrig._core import NEW_FOLDER_MODE, open_new_file
from vantu.utils.utils import get_time

__tidyrig_infra__ = True

__all__ = ["TidyrigReporter", "TidyrigDeviceReporter", "REPORTS_DIRNAME", "SUMMARY_FILENAME"]

logger = logging.getLogger(__name__)

# libyaml's loader and dumper when PyYAML has them: a run with many devices
# writes and reads one record per device
_LOADER = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
_DUMPER = getattr(yaml, "CSafeDumper", yaml.SafeDumper)

REPORTS_DIRNAME = "clean_reports"
SUMMARY_FILENAME = "tidyrig_report.yaml"
TIME_FORMAT = "%Y-%m-%d %H:%M:%S.%f"
CLEAN_SECTION_ID = "clean"
#: the longest file name the file system takes, in bytes, where it does not
#: say
DEFAULT_NAME_MAX = 255
RECORD_EXTENSION = ".yaml"
#: room kept for what ``_write_yaml`` adds to a record's name: ".<pid>.tmp",
#: a pid of up to ten digits
TEMPORARY_SUFFIX_ROOM = len(".%d.tmp" % (2**32 - 1))
#: hex digits of the hash of the device name that ends a shortened name
NAME_HASH_DIGITS = 8


def _name_max(directory):
    """The longest file name, in bytes, that the file system of
    ``directory`` (or of its nearest existing parent) takes."""
    while directory and not os.path.isdir(directory):
        parent = os.path.dirname(directory)
        if parent == directory:
            break
        directory = parent
    try:
        name_max = os.pathconf(directory or ".", "PC_NAME_MAX")
    except (OSError, ValueError):
        return DEFAULT_NAME_MAX
    return name_max if name_max > 0 else DEFAULT_NAME_MAX


def _record_file_name(index, device_name, name_max):
    """The record file's name: "<index>_<device name>.yaml", the device name
    with every character a file name may not or need not hold replaced by
    "_". A name too long for the file system (with the temporary name's
    suffix) is cut and ends in a hash of the whole device name."""
    safe_name = re.sub(r"[^A-Za-z0-9_.-]+", "_", device_name) or "device"
    stem = "%03d_%s" % (index, safe_name)
    # the stem is ASCII: its length is its size in bytes
    room = name_max - len(RECORD_EXTENSION) - TEMPORARY_SUFFIX_ROOM
    if len(stem) > room:
        whole = device_name.encode("utf-8", "surrogateescape")
        digest = hashlib.sha256(whole).hexdigest()[:NAME_HASH_DIGITS]
        stem = "%s-%s" % (stem[: room - len(digest) - 1], digest)
    return stem + RECORD_EXTENSION


def _displayable(text):
    """``text`` as UTF-8 can hold it: a byte kept as a surrogate escape (from
    a file name that is not UTF-8) is shown as ``\\xNN``."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    return text


def _plain(value, mask=None):
    """``value`` reduced to what a safe YAML dump writes, each text given
    through ``mask`` first when there is one."""
    if isinstance(value, str):
        return _displayable(mask(value) if mask is not None else value)
    if value is None or isinstance(value, (bool, int, float)):
        return value
    if isinstance(value, dict):
        return {_plain(str(key), mask): _plain(item, mask) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(item, mask) for item in value]
    return _plain(str(value), mask)


def _write_yaml(path, content, mask=None):
    """Writes ``content`` (its texts through ``mask``, see ``_plain``) to a
    temporary file beside ``path`` and renames it over ``path`` once
    complete; on every way out before that the temporary file it made is
    removed."""
    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, mode=NEW_FOLDER_MODE, exist_ok=True)
    text = yaml.dump(_plain(content, mask), Dumper=_DUMPER, default_flow_style=False, sort_keys=False)
    data = memoryview(text.encode("utf-8"))
    temporary = "%s.%d.tmp" % (path, os.getpid())
    # unbuffered: a write that fails is the only error, none follows from
    # the close; made as every file of the run, exclusively and never
    # through a link at its name. Opened before the cleanup is armed: an
    # entry already at that name is not ours to remove.
    stream = io.open(temporary, "wb", buffering=0, opener=open_new_file)
    try:
        with stream:
            while data:
                data = data[stream.write(data) :]
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


class TidyrigReporter(object):
    """The run reporter of one clean.

    ``TidyrigReporter(directory=, logfile=)`` (``runinfo_dir=`` is accepted
    for ``directory``): ``directory`` holds the reports (none: records stay
    in memory), ``logfile`` is the task log.  ``plugin`` is the testable id
    under which clean workers name themselves.

    ``mask``, none until set, is a callable that gives each text as the
    report files may hold it: the tool sets it before the clean to keep its
    secrets out of them (a dump folds a long text, and a secret split over
    two lines is found by nothing that reads the files later).  Device
    reporters write their records through their run reporter's ``mask``;
    those of forked clean workers inherit it.

    ``start(**info)`` records the run's facts (result id, testbed, clean
    files, submitter, user, command line, host); ``stop()`` writes
    "tidyrig_report.yaml" into the directory; ``details()`` gives the results:
    ``tasks``, one per device reporter that started, in the order the device
    reporters were made, each with ``id`` (1, 2, ...), ``name`` (the device
    name), ``uid`` and ``sections`` (one, ``id`` "clean", with ``result`` and
    ``details``).
    """

    def __init__(self, directory=None, logfile=None, runinfo_dir=None):
        self.directory = directory if directory is not None else runinfo_dir
        self.logfile = logfile
        self.plugin = TestableId("Tidyrig")
        self.info = {}
        self.started = None
        self.stopped = None
        self.mask = None
        self._device_reporters = []
        self._name_max = None

    @property
    def reports_dir(self):
        if not self.directory:
            return None
        return os.path.join(self.directory, REPORTS_DIRNAME)

    def register(self, device_reporter):
        """Adopt a device reporter; returns the path of its record file (none
        without a directory)."""
        self._device_reporters.append(device_reporter)
        if not self.reports_dir:
            return None
        if self._name_max is None:
            self._name_max = _name_max(self.reports_dir)
        name = _record_file_name(len(self._device_reporters), str(device_reporter.name), self._name_max)
        return os.path.join(self.reports_dir, name)

    def start(self, **info):
        self.info = dict(info)
        self.started = get_time(TIME_FORMAT)
        self.stopped = None
        if self.reports_dir:
            os.makedirs(self.reports_dir, mode=NEW_FOLDER_MODE, exist_ok=True)
        logger.debug("Clean reporter started in %s", self.directory)

    def stop(self):
        self.stopped = get_time(TIME_FORMAT)
        if self.directory:
            self._write_summary()
        logger.debug("Clean reporter stopped")

    def _write_summary(self):
        """Writes "tidyrig_report.yaml"; a run-info directory out of room is
        told, and fails the stop (``RunInfoOutOfRoom``: the run's failure
        report adds nothing to the line)."""
        results = self.details()
        try:
            _write_yaml(
                os.path.join(self.directory, SUMMARY_FILENAME),
                {
                    "info": self.info,
                    "started": self.started,
                    "stopped": self.stopped,
                    "logfile": self.logfile,
                    "tasks": [
                        {
                            "id": task.id,
                            "name": task.name,
                            "uid": task.uid,
                            "result": str(task.result),
                        }
                        for task in results.tasks
                    ],
                },
                self.mask,
            )
        except OSError as error:
            if not out_of_room.is_out_of_room(error):
                raise
            out_of_room.tell(self.directory, error)
            raise out_of_room.RunInfoOutOfRoom(self.directory, error) from error

    def details(self):
        tasks = []
        for device_reporter in self._device_reporters:
            record = device_reporter.record()
            if record is None:
                continue
            result_name = record.get("result")
            result = result_from_name(result_name) if result_name else Errored
            section = AttrDict(
                id=CLEAN_SECTION_ID,
                result=result,
                details=list(record.get("details") or []),
                sections=[],
            )
            tasks.append(
                AttrDict(
                    id=len(tasks) + 1,
                    name=record.get("device"),
                    uid=record.get("uid"),
                    pid=record.get("pid"),
                    result=result,
                    sections=[section],
                )
            )
        return AttrDict(info=dict(self.info), started=self.started, stopped=self.stopped, tasks=tasks)


class TidyrigDeviceReporter(object):
    """Reports the clean of one device by one clean worker.

    ``TidyrigDeviceReporter(worker, parent=None)``: ``worker`` is the clean
    worker (its ``device.name`` and ``uid`` name the record, its ``result``
    is read at ``stop()``), ``parent`` the run reporter.  ``start()``,
    ``add_detail(detail=)`` and ``stop()`` update the record; a record
    started but never stopped reads as errored.
    """

    def __init__(self, worker, parent=None):
        self.worker = worker
        self.parent = parent
        # an empty device name is a name: only a worker without any is named
        # by its text form, which a worker still being built cannot give
        self.name = getattr(getattr(worker, "device", None), "name", None)
        if self.name is None:
            self.name = getattr(getattr(worker, "uid", None), "name", None)
        if self.name is None:
            self.name = str(worker)
        uid = getattr(worker, "uid", None)
        self.uid = str(uid) if uid is not None else self.name
        register = getattr(parent, "register", None)
        self.path = register(self) if callable(register) else None
        self._record = None
        #: whether the last write of the record file was made (false when
        #: the run-info directory was out of room for it)
        self.saved = True

    def start(self):
        self._record = {
            "device": self.name,
            "uid": self.uid,
            "pid": os.getpid(),
            "started": get_time(TIME_FORMAT),
            "stopped": None,
            "result": None,
            "details": [],
        }
        self._save()

    def add_detail(self, detail=None):
        if self._record is None:
            self.start()
        self._record["details"].append(str(detail))
        self._save()

    def stop(self):
        if self._record is None:
            self.start()
        result = getattr(self.worker, "result", None)
        self._record["result"] = str(result) if result is not None else "passed"
        self._record["stopped"] = get_time(TIME_FORMAT)
        self._save()

    def record(self):
        """The record as last written (from the record file when there is
        one, so records of forked workers are seen), or none before start."""
        if self.path and os.path.exists(self.path):
            with io.open(self.path, "r", encoding="utf-8") as stream:
                return yaml.load(stream, Loader=_LOADER)
        if self._record is None:
            return None
        return dict(self._record)

    def _save(self):
        """Writes the record file. A run-info directory out of room is told;
        the record then stays in memory only and the clean goes on: the
        run's report, written last, fails the run."""
        if not self.path:
            return
        try:
            _write_yaml(self.path, self._record, getattr(self.parent, "mask", None))
            self.saved = True
        except OSError as error:
            if not out_of_room.is_out_of_room(error):
                raise
            self.saved = False
            out_of_room.tell(os.path.dirname(os.path.dirname(self.path)), error)
