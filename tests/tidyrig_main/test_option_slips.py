"""Slips of the command line and of the selection, in real `vantu clean`
runs of a copy of the example lab: every word no option set recognised is
named in one warning before anything is cleaned, a selection or a cleaner
that names no device says so, and a device a cleaner or the selection asks
for that the testbed lacks is named; the exit status stays what it was."""

import re
import zipfile

import pytest
import yaml
from driver_helpers import LAB_DEVICES, lab_copy, run_lab

BASE = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-no_logdir", "-no_mail"]
NOT_RECOGNISED = "Options not recognised, passed through: "
NAMES_NO_DEVICE = "-clean_devices names no device: nothing is cleaned"
NAMES_NO_DEVICE_OF = "Cleaner %s names no device: it cleans nothing"


def run_lab_with(tmp_path, args, cleaner_devices=None):
    """`cleaner_devices`: the names the lab's cleaner cleans (a list), or the
    text of its definition's line in their place ("" leaves the key out).
    Returns what run_lab does."""
    lab = lab_copy(tmp_path)
    if cleaner_devices is not None:
        clean = (lab / "clean.yaml").read_text()
        if isinstance(cleaner_devices, str):
            clean = clean.replace("    devices: [R1, R2, SW1, FW1]\n", cleaner_devices and "    %s\n" % cleaner_devices)
        else:
            clean = clean.replace("[R1, R2, SW1, FW1]", "[%s]" % ", ".join(cleaner_devices))
        (lab / "clean.yaml").write_text(clean)
    return run_lab(lab, args)


def warnings_of(output):
    return re.findall(r"-WARNING: (.*)$", output, re.M)


def replaced(words, old, new):
    return [new if word == old else word for word in words]


SLIPS = [
    # a typo in an option name: passed through, so every device is cleaned
    ("option-without-s", BASE + ["-clean_device", "R1"], None, [NOT_RECOGNISED + "-clean_device R1"], 0, LAB_DEVICES),
    ("swapped-letters", BASE + ["-clean_devcies", "R1"], None, [NOT_RECOGNISED + "-clean_devcies R1"], 0, LAB_DEVICES),
    ("double-dash", BASE + ["--clean_devices", "R1"], None, [NOT_RECOGNISED + "--clean_devices R1"], 0, LAB_DEVICES),
    (
        "joined-value",
        BASE + ["--clean-devices=R1", "-clean_devices", "SW1"],
        None,
        [NOT_RECOGNISED + "--clean-devices=R1"],
        0,
        ["SW1"],
    ),
    # the same word as a value of a known option and after a typo: only the
    # one after the typo is named
    (
        "typo-beside-the-same-value",
        BASE + ["-clean_devices", "R1", "-clean_devic", "R1"],
        None,
        [NOT_RECOGNISED + "-clean_devic R1"],
        0,
        ["R1"],
    ),
    # no testbed: the run fails far away, after the warning
    (
        "testbed-file",
        replaced(BASE, "-testbed_file", "-testbedfile"),
        None,
        [NOT_RECOGNISED + "-testbedfile testbed.yaml"],
        1,
        [],
    ),
    # the device name is taken for an unknown option
    ("name-taken-as-option", BASE + ["-clean_devices", "-rf"], None, [NOT_RECOGNISED + "-rf", NAMES_NO_DEVICE], 0, []),
    ("bare-selection", BASE + ["-clean_devices"], None, [NAMES_NO_DEVICE], 0, []),
    (
        "cleaner-names-a-missing-device",
        BASE,
        ["R1", "NOPE"],
        ["Devices of cleaner RestoreConfig not found in the testbed, not cleaned: NOPE"],
        0,
        ["R1"],
    ),
    # a cleaner that names no device cleans nothing
    ("cleaner-names-no-device", BASE, [], [NAMES_NO_DEVICE_OF % "RestoreConfig"], 0, []),
    ("cleaner-devices-empty", BASE, "devices:", [NAMES_NO_DEVICE_OF % "RestoreConfig"], 0, []),
    ("cleaner-without-devices", BASE, "", [NAMES_NO_DEVICE_OF % "RestoreConfig"], 0, []),
    # a cleaner's devices as one text: that one device, not its letters
    ("cleaner-devices-as-text", BASE, "devices: R1", [], 0, ["R1"]),
    (
        "cleaner-devices-as-text-missing",
        BASE,
        "devices: NOPE",
        ["Devices of cleaner RestoreConfig not found in the testbed, not cleaned: NOPE"],
        0,
        [],
    ),
    # every word recognised ("-pdb" by the driver alone): no warning
    (
        "all-recognised",
        BASE
        + ["-clean_devices", "R1", "SW1", "-loglevel=INFO", "-clean_device_image", "R1:golden/R1.cfg", "-no_upload"]
        + ["-watchpane_host", "localhost", "-pdb"],
        None,
        [],
        0,
        ["R1", "SW1"],
    ),
    # the help run warns about nothing
    ("help", BASE + ["-help", "-clean_device", "R1"], None, [], 0, []),
]


@pytest.mark.parametrize(
    "args, cleaner_devices, warnings, status, cleaned",
    [row[1:] for row in SLIPS],
    ids=[row[0] for row in SLIPS],
)
def test_slips_are_named_before_the_clean(tmp_path, args, cleaner_devices, warnings, status, cleaned):
    returncode, output, done = run_lab_with(tmp_path, args, cleaner_devices)
    assert returncode == status, output[-3000:]
    assert warnings_of(output) == warnings, output[-3000:]
    assert done == cleaned
    if warnings and NOT_RECOGNISED in warnings[0]:
        # before anything was cleaned (or failed)
        later = [line for line in output.splitlines() if "Clean finished!" in line or "-ERROR:" in line]
        assert later and output.index(warnings[0]) < output.index(later[0])


def recorded_texts(lab, output):
    """What the run showed and left: the screen, each file of the run-info
    directory, each member of the archive."""
    texts = {"screen": output.encode()}
    (runinfo,) = (lab / "runs").glob("Tidyrig_*")
    for path in runinfo.rglob("*"):
        if path.is_file():
            texts[str(path.relative_to(runinfo))] = path.read_bytes()
    for archive in (lab / "archive").rglob("*.zip"):
        with zipfile.ZipFile(archive) as zf:
            texts.update(("archive " + name, zf.read(name)) for name in zf.namelist() if not name.endswith("/"))
    return texts


SECRET_TYPOS = [
    # a typo of a token option: its value is a token
    ("token-typo", ["-result_postback_tokn", "supersecret-token-123"], "-result_postback_tokn ******"),
    ("token-typo-joined", ["-result_postback_tokn=supersecret-token-123"], "-result_postback_tokn=******"),
    ("current-form-typo-short-value", ["--watchpane-callback-tokn", "Zq9x"], "--watchpane-callback-tokn ******"),
    # any option whose name looks secret, each of its words
    ("secret-looking", ["-db_password", "opensesame-7", "sesame-99"], "-db_password ****** ******"),
    ("enable password", ["-enable_pw", "Kq7-enable-4711"], "-enable_pw ******"),
    ("community string", ["-snmp_community=Kq7-community-4711"], "-snmp_community=******"),
    (
        "private key",
        ["-identity", "-----BEGIN RSA PRIVATE KEY-----\nMIIEowKq7\n-----END RSA PRIVATE KEY-----"],
        "-identity ******",
    ),
]


@pytest.mark.parametrize("words, shown", [row[1:] for row in SECRET_TYPOS], ids=[row[0] for row in SECRET_TYPOS])
def test_value_of_an_unrecognised_secret_option_is_masked(tmp_path, words, shown):
    args = BASE[:4] + ["-runinfo_dir", "runs", "-archive_dir", "archive", "-no_mail"] + words
    returncode, output, cleaned = run_lab_with(tmp_path, args)
    assert returncode == 0, output[-3000:]
    assert warnings_of(output) == [NOT_RECOGNISED + shown]
    texts = recorded_texts(tmp_path / "lab", output)
    assert {"Tidyrig.log", "env.txt", "tidyrig_report.yaml"} <= set(texts)
    assert any(name.startswith("archive ") for name in texts)
    secrets = [word.partition("=")[2] or word for word in words[1:] or words]
    leaks = [(where, secret) for secret in secrets for where, data in texts.items() if secret.encode() in data]
    assert leaks == []
    assert (NOT_RECOGNISED + shown).encode() in texts["Tidyrig.log"]
    # each record of the command line
    listed = ", ".join("'%s'" % word for word in shown.split())
    assert ("Command line : [" in output) and listed in output
    assert listed.encode() in texts["env.txt"]
    assert yaml.safe_load(texts["tidyrig_report.yaml"])["info"]["cli"].endswith(" " + shown)
