"""The clean setup as a real `vantu clean` run shows it ("Clean Information"
on the screen and in Tidyrig.log): device and cleaner names are names, shown
whatever words they hold, with their secret settings masked under them; a
value a reference took from a secret testbed setting is masked where it
stands, one from a plain setting stays readable. The input copies keep the
files as given."""

import pytest
from driver_helpers import run_clean_command

RUN_TIMEOUT_SEC = 60

NOOP = """
from vantu.tidyrig.bases import BaseCleaner


class Noop(BaseCleaner):
    def clean(self, device):
        pass
"""

TESTBED = """
testbed: {name: tb}
devices:
  ise-auth:
    os: iosxe
    credentials:
      default: {username: admin, password: Kq7-default-pw}
      enable: {password: Kq7-enable-pw}
    custom: {store: /srv/images/store}
  bypass-sw1: {os: nxos}
  pat-gw: {os: nxos}
  r1:
    os: iosxe
    credentials:
      default: {username: admin, password: Kq7-r1-default-pw}
      enable: {password: Kq7-r1-enable-pw}
    custom: {store: /srv/r1/store}
"""

CLEAN = """
cleaners:
  Noop: {class: lab_noop.Noop, devices: [ise-auth, bypass-sw1, pat-gw, r1]}
  AuthServerRestore: {class: lab_noop.Noop, devices: [], tftp_password: Kq7-tftp-pw, server: tftp.lab}
devices:
  ise-auth:
    enable: "%{testbed.self.credentials.enable.password}"
    login_cmd: "sshpass -p %{testbed.self.credentials.default.password} ssh admin@ise-auth"
    store: "%{testbed.self.custom.store}"
    enable_password: Kq7-enable-given
  bypass-sw1: {image: bypass.bin}
  pat-gw: {image: pat.bin}
  r1:
    enable: "%{testbed.self.credentials.enable.password}"
    login_cmd: "sshpass -p %{testbed.self.credentials.default.password} ssh admin@r1"
    store: "%{testbed.self.custom.store}"
    note: "from %{testbed.devices.r1.credentials.default.username}"
"""

# what the shown clean setup holds
SHOWN = [
    pytest.param("'ise-auth': {", id="device named auth"),
    pytest.param("'bypass-sw1': {'image': 'bypass.bin'}", id="device named bypass"),
    pytest.param("'pat-gw': {'image': 'pat.bin'}", id="device named pat"),
    pytest.param("'AuthServerRestore': {", id="cleaner named auth"),
    pytest.param("'server': 'tftp.lab'", id="plain setting of that cleaner"),
    pytest.param("'tftp_password': '******'", id="secret setting of that cleaner"),
    pytest.param("'enable_password': '******'", id="secret setting of that device"),
    pytest.param("'enable': '******'", id="value from a secret testbed setting"),
    pytest.param("'login_cmd': 'sshpass -p ****** ssh admin@ise-auth'", id="secret value inside a command"),
    pytest.param("'store': '/srv/images/store'", id="value from a plain testbed setting"),
    # the same references on a device whose name holds no such word
    pytest.param("'r1': {'enable': '******',", id="r1: value from a secret testbed setting"),
    pytest.param("'login_cmd': 'sshpass -p ****** ssh admin@r1'", id="r1: secret value inside a command"),
    pytest.param("'store': '/srv/r1/store'", id="r1: value from a plain testbed setting"),
    pytest.param("'note': 'from admin'", id="r1: value from a plain testbed path"),
]

SECRETS = [
    "Kq7-default-pw",
    "Kq7-enable-pw",
    "Kq7-tftp-pw",
    "Kq7-enable-given",
    "Kq7-r1-default-pw",
    "Kq7-r1-enable-pw",
]


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    lab = tmp_path_factory.mktemp("lab")
    (lab / "lab_noop.py").write_text(NOOP)
    (lab / "testbed.yaml").write_text(TESTBED)
    (lab / "clean.yaml").write_text(CLEAN)
    (lab / "settings.yaml").write_text("")
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml"]
    args += ["-runinfo_dir", "runs", "-archive_dir", "runs/archive", "-no_mail", "-no_archive_subdir"]
    status, screen = run_clean_command(
        lab, args, timeout=RUN_TIMEOUT_SEC, VANTU_SETTINGS_FILE=str(lab / "settings.yaml")
    )
    assert status == 0, screen[-4000:]
    logs = list((lab / "runs").rglob("Tidyrig.log"))
    assert len(logs) == 1, logs
    return lab, {"screen": screen, "Tidyrig.log": logs[0].read_text()}


@pytest.mark.parametrize("where", ["screen", "Tidyrig.log"])
@pytest.mark.parametrize("shown", SHOWN)
def test_the_shown_clean_setup(run, where, shown):
    _lab, texts = run
    text = texts[where]
    setup = text[text.index("Clean Information") :]
    assert shown in setup, setup[:3000]


@pytest.mark.parametrize("where", ["screen", "Tidyrig.log"])
def test_no_secret_of_the_clean_setup_is_shown(run, where):
    _lab, texts = run
    assert [secret for secret in SECRETS if secret in texts[where]] == []


def test_the_input_copy_keeps_the_clean_file_as_given(run):
    lab, _texts = run
    copies = [path for path in (lab / "runs").rglob("*clean*.yaml") if "extended" not in path.name]
    assert copies and all(path.read_text() == CLEAN for path in copies), copies
