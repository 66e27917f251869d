"""Run archive benchmark: the run driver's archive of a generated run-info
tree (at least 200 MB of logs) against `zip -r` of the same tree, in one run.

    .venv/bin/python bench/archive_bench.py [--mb 200] [--repeat 3] [--with-token]

Prints the best time of each, the ratio (goal: at most 1.2) and the archive
sizes. Needs the `zip` command (Debian package "zip"); without it the
benchmark says so and measures the archive alone.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

GOAL_RATIO = 1.2
WORDS = (
    "device interface clean step passed failed loading image config rommon reload console "
    "connect timeout retry handler bringup topology worker section result testbed link ok "
    "GigabitEthernet0/0/1 10.0.0.1 172.16.5.254 vlan 100 trunk admin up down %LINK-3-UPDOWN"
).split()


def make_tree(root, total_mb, seed=7):
    """A run-info tree of log files: several devices, a few subdirectories,
    files from a few kB to several MB, lines much like a task log's."""
    rng = random.Random(seed)
    lines = []
    for n in range(5000):
        stamp = "2024-01-05T13:%02d:%02d.%06d" % (n // 60 % 60, n % 60, rng.randrange(10**6))
        words = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(4, 18)))
        lines.append("%s: %%TIDYRIG-%d: pid %d: %s\n" % (stamp, rng.randrange(7), rng.randrange(40000), words))
    block = "".join(lines).encode()
    target = total_mb * 1024 * 1024
    written = 0
    index = 0
    while written < target:
        device = "R%d" % (index % 40)
        folder = os.path.join(root, "devices", device, "logs" if index % 3 else "")
        os.makedirs(folder, exist_ok=True)
        size = rng.choice((16 << 10, 256 << 10, 1 << 20, 4 << 20))
        path = os.path.join(folder, "%s_%04d.log" % (device, index))
        with open(path, "wb") as fh:
            left = size
            while left > 0:
                start = rng.randrange(len(block) // 2)
                piece = block[start : start + min(left, len(block) - start)]
                fh.write(piece)
                left -= len(piece)
        written += size
        index += 1
    with open(os.path.join(root, "Tidyrig.log"), "wb") as fh:
        fh.write(block * 4)
    os.makedirs(os.path.join(root, "empty"), exist_ok=True)
    return written, index


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mb", type=int, default=200, help="size of the generated logs in MB (default 200)")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each, best counts (default 3)")
    parser.add_argument(
        "--with-token", action="store_true", help="also time the archive of a run that has a token to mask"
    )
    args = parser.parse_args()

    from vantu.tidyrig.tidyrig_main import TidyrigMain

    zip_cmd = shutil.which("zip")
    with tempfile.TemporaryDirectory(prefix="tidyrig-bench-") as tmp:
        runinfo = os.path.join(tmp, "Tidyrig_2024Jan05_13:07:09.004211")
        written, files = make_tree(runinfo, args.mb)
        print("run-info tree: %d log files, %.1f MB" % (files, written / 2**20))

        driver = TidyrigMain.__new__(TidyrigMain)
        driver.no_logdir = False
        driver.runinfo_dir = runinfo
        driver.archive_dir = os.path.join(tmp, "archive")
        driver.no_archive_subdir = True
        made = []

        def archive():
            path = driver.generate_archive_file()
            if not path:
                raise SystemExit("the archive was not made")
            made.append(path)

        ours = best_of(args.repeat, archive)
        ours_size = os.path.getsize(made[-1])
        with zipfile.ZipFile(made[-1]) as zf:
            entries = len(zf.namelist())
        print("run archive      : %7.3f s  %6.1f MB  (%d entries)" % (ours, ours_size / 2**20, entries))
        if args.with_token:
            driver.result_postback_token = "Bearer 0123456789abcdef0123456789abcdef"
            masked = best_of(args.repeat, archive)
            del driver.result_postback_token
            print("  with a token   : %7.3f s  (%.2fx the archive without)" % (masked, masked / ours))

        if not zip_cmd:
            print("zip -r           : not measured: the `zip` command is not installed (apt-get install zip)")
            return 0
        reference = os.path.join(tmp, "reference.zip")

        def zip_r():
            if os.path.exists(reference):
                os.remove(reference)
            subprocess.run([zip_cmd, "-q", "-r", reference, "."], cwd=runinfo, check=True)

        theirs = best_of(args.repeat, zip_r)
        print("zip -r (floor)   : %7.3f s  %6.1f MB" % (theirs, os.path.getsize(reference) / 2**20))
        ratio = ours / theirs
        verdict = "within" if ratio <= GOAL_RATIO else "OVER"
        print("ratio            : %7.2fx  (goal <= %.1fx: %s)" % (ratio, GOAL_RATIO, verdict))
    return 0


if __name__ == "__main__":
    sys.exit(main())
