"""Loading the tool module: constants from the program name, the login name
and the prefix; the optional uploader and file-transfer servers present,
absent or failing; the load order of the bring-up modules."""

import os
import sys

import pytest

CONSTANTS = """
import sys
sys.argv = [{command!r}]
from vantu.tidyrig import tidyrig_main as tm
print(repr(tm.CLI_DESCRIPTION))
print(tm.DEFAULT_DIR_LOG)
"""

BASE = (
    "A tool to perform dynamic topology bringup and/or physical device clean.\n\n%(prog)s command line arguments "
    "follow.\nNon-recognized args will be ignored (passed-through)\n\nExamples:"
)
TOOL = (
    "\n      %(prog)s -testbed_file=/path/to/testbed.yaml -clean_file=/path/to/clean.yaml\n      %(prog)s "
    "-logical_testbed_file=/path/to/logical_testbed.yaml -clean_file=/path/to/clean.yaml "
    "-orchestrator=module.class\n    "
)
FRAMEWORK = "\n      %(prog)s -logical_testbed_file=/path/to/logical_testbed.yaml -clean_file=/path/to/clean.yaml\n    "
RULE = "\n" + "-" * 80 + "\n"


def env_with(**values):
    env = dict(os.environ)
    for key, value in values.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


@pytest.mark.parametrize(
    "command, examples",
    [
        ("/usr/local/bin/tidyrig", TOOL),
        ("tidyrig", TOOL),
        ("vantu", FRAMEWORK),
        ("tidyrig2", FRAMEWORK),
        ("Tidyrig", FRAMEWORK),
        ("", FRAMEWORK),
    ],
)
def test_description_follows_program_name(fresh, command, examples):
    out = fresh(CONSTANTS.format(command=command)).stdout.splitlines()
    assert eval(out[0]) == BASE + examples + RULE


@pytest.mark.parametrize(
    "logname, user, expected",
    [("bob", "alice", "bob"), ("", "alice", "alice"), (None, "carol", "carol")],
)
def test_default_dir_log_uses_login_name(fresh, logname, user, expected):
    out = fresh(CONSTANTS.format(command="tidyrig"), env=env_with(LOGNAME=logname, USER=user)).stdout.splitlines()
    assert out[1] == os.path.normpath(sys.prefix) + "/users/" + expected


def test_module_values(fresh):
    fresh(
        """
        import inspect, logging
        from vantu.tidyrig import tidyrig_main as tm
        assert tm.__all__ == ["TidyrigMain"] and tm.__tidyrig_infra__ is True
        assert tm.logger.name == "vantu.tidyrig.tidyrig_main"
        assert tm.DEFAULT_DIR_FORMAT == "Tidyrig_%Y%b%d_%H:%M:%S.%f" and tm.ARCHIVE_TIME_FMT == "%y-%m"
        assert (tm.RESULTRA_UPLOAD_MAX_CONSECUTIVE_RETRIES, tm.RESULTRA_UPLOAD_POST_FAILED_WAIT_SEC,
                tm.RESULTRA_UPLOAD_TIMEOUT_SEC) == (3, 1, 10)
        assert tm.ERROR_BODY.count("\\n") == 8 and tm.ERROR_BODY.startswith("!!! an unhandled exception")
        assert tm.TidyrigMain.__mro__ == (tm.TidyrigMain, object) and type(tm.TidyrigMain) is type
        assert inspect.signature(tm.TidyrigMain.__init__).parameters["loglevel"].default == logging.INFO
        names = [n for n in vars(tm.TidyrigMain) if callable(vars(tm.TidyrigMain)[n])]
        assert names[:9] == ["__init__", "write_env_file", "_get_local_usage_help", "_update_local_help",
                             "update_contained_help", "instantiate_bringup_worker_if_required",
                             "launch_dynamic_topology_if_required", "teardown_dynamic_topology_if_required",
                             "do_clean_if_required"], names
        assert names[-2:] == ["cleanup", "run"]
        assert tm.start_servers.__module__ == "fablio.libs.filetransferutils.fileserver.plugin"
        """
    )


def test_domain_comes_from_settings(fresh):
    out = fresh(
        "from vantu.tidyrig import tidyrig_main as tm; print(tm.DOMAIN)", env=env_with(VANTU_MAIL_DOMAIN="lab.test")
    )
    assert out.stdout.strip() == "lab.test"


def test_broker_loads_before_bases(fresh):
    fresh(
        """
        import sys
        order = []
        class Watch:
            def find_spec(self, name, path=None, target=None):
                if name.startswith("vantu.tidyrig."):
                    order.append(name)
                return None
        sys.meta_path.insert(0, Watch())
        import vantu.tidyrig.tidyrig_main
        assert order.index("vantu.tidyrig.topology_broker") < order.index("vantu.tidyrig.bases"), order
        assert order.index("vantu.tidyrig.engine") < order.index("vantu.tidyrig.topology_broker"), order
        """
    )


UPLOADER = """
import sys, types
class Finder:
    def find_spec(self, name, path=None, target=None):
        if name == "vantu.zarvik.uploadarkive" or name == "vantu.zarvik":
            {action}
        return None
sys.meta_path.insert(0, Finder())
{setup}
from vantu.tidyrig import tidyrig_main as tm
print(tm.INTERNAL, hasattr(tm, "upload_via_rest"))
"""


ARKIVE = "http://127.0.0.1:9/arkive"


@pytest.mark.parametrize(
    "action, setup, url, expected",
    [
        ("return None", "", ARKIVE, "True True"),  # the stand-in uploader with a configured service
        ("return None", "", None, "False False"),  # no service configured: nothing to upload to
        ("raise ModuleNotFoundError('No module named ' + repr(name), name=name)", "", ARKIVE, "False False"),
        ("raise ValueError('broken uploader')", "", ARKIVE, "False False"),
        (
            "return None",
            "pkg = types.ModuleType('vantu.zarvik'); pkg.__path__ = []\n"
            "mod = types.ModuleType('vantu.zarvik.uploadarkive'); mod.upload_via_rest = lambda path: None\n"
            "sys.modules['vantu.zarvik'] = pkg; sys.modules['vantu.zarvik.uploadarkive'] = mod",
            None,
            "True True",
        ),
    ],
)
def test_log_archive_uploader(fresh, tmp_path, action, setup, url, expected):
    (tmp_path / "settings.yaml").write_text("mail_domain: lab.test\n")
    env = env_with(VANTU_LOG_ARCHIVE_URL=url, VANTU_SETTINGS_FILE=str(tmp_path / "settings.yaml"))
    assert fresh(UPLOADER.format(action=action, setup=setup), env=env).stdout.strip() == expected


def test_file_transfer_plugin_missing(fresh):
    out = fresh(
        """
        import sys
        class Hide:
            def find_spec(self, name, path=None, target=None):
                if name == "fablio" or name.startswith("fablio."):
                    raise ModuleNotFoundError("No module named " + repr(name), name=name)
        sys.meta_path.insert(0, Hide())
        from vantu.tidyrig import tidyrig_main as tm
        print(tm.start_servers)
        """
    )
    assert out.stdout.strip() == "None"


def write_plugin(root, body):
    package = root / "fablio" / "libs" / "filetransferutils" / "fileserver"
    package.mkdir(parents=True)
    for level in (root / "fablio", root / "fablio" / "libs", root / "fablio" / "libs" / "filetransferutils", package):
        (level / "__init__.py").write_text("")
    (package / "plugin.py").write_text(body)


@pytest.mark.parametrize(
    "body, loads, servers",
    [
        ("def start_servers(testbed, runinfo_dir):\n    return []\n", True, True),
        ("import no_such_module_here\n", True, False),
        ("raise RuntimeError('plugin broken')\n", False, False),
    ],
)
def test_file_transfer_plugin(fresh, tmp_path, body, loads, servers):
    write_plugin(tmp_path, body)
    env = env_with(PYTHONPATH=os.pathsep.join([str(tmp_path)] + sys.path))
    proc = fresh(
        "from vantu.tidyrig import tidyrig_main as tm; print(tm.start_servers is not None)", env=env, check=False
    )
    if loads:
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.strip() == str(servers)
    else:
        assert proc.returncode != 0 and "plugin broken" in proc.stderr
