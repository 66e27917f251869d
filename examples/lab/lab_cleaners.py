"""Example cleaners of the lab.

``RestoreConfigCleaner`` restores a device's configuration store from its
golden copy and checks the result against the checksum recorded for that
golden copy, so a corrupted copy or a damaged store fails the clean.
``NoOpCleaner`` does nothing (used by the clean benchmark).
"""

import hashlib
import os
import shutil

from vantu.tidyrig.bases import BaseCleaner

STARTUP_CONFIG = "startup-config"


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(65536), b""):
            digest.update(block)
    return digest.hexdigest()


def read_manifest(path):
    """{file name: sha256} from a ``sha256sum`` output file."""
    sums = {}
    with open(path, "r", encoding="utf-8") as stream:
        for line in stream:
            if line.strip():
                checksum, name = line.split(None, 1)
                sums[name.strip().lstrip("*")] = checksum
    return sums


class RestoreConfigCleaner(BaseCleaner):
    """Cleaner settings: ``manifest`` (the golden copies' SHA256SUMS).
    Device clean settings: ``store`` (the device's configuration store) and
    ``images`` (the first one is the golden copy to restore)."""

    manifest = "golden/SHA256SUMS"

    def clean(self, device, steps):
        settings = device.clean
        store = settings["store"]
        golden = settings["images"][0]
        expected = read_manifest(self.manifest)

        with steps.start("Check the golden copy %s" % golden):
            name = os.path.basename(golden)
            if name not in expected:
                raise ValueError("%s is not listed in %s" % (name, self.manifest))
            if sha256_of(golden) != expected[name]:
                raise ValueError("golden copy %s does not match its recorded checksum" % golden)

        with steps.start("Restore the configuration store %s" % store):
            os.makedirs(store, exist_ok=True)
            target = os.path.join(store, STARTUP_CONFIG)
            temporary = target + ".new"
            shutil.copyfile(golden, temporary)
            os.replace(temporary, target)

        with steps.start("Verify the restored configuration"):
            if sha256_of(target) != expected[name]:
                raise ValueError("restored configuration of %s differs from its golden copy" % device.name)


class NoOpCleaner(BaseCleaner):
    """Cleans nothing."""

    def clean(self, device):
        return None
