"""Testbed load benchmark: the framework's testbed loader on a generated
testbed (10,000 devices with 8 interfaces each, then a larger file) with
libyaml's parser, beside the same load with the pure-Python parser and the
bare libyaml parse of the same file, all in one run.

    .venv/bin/python bench/yaml_load_bench.py [--devices 10000] [--large-mb 100] [--repeat 3]

Prints, per file, the best time of each: the loader as it was (the
pure-Python parser, the garbage collector running), with libyaml's parser,
and as it is (libyaml's parser, the collector paused during the load), with
the speed-ups over the first; both loads are checked to give the same
testbed. `--large-mb 0` leaves the larger file out (its pure-Python load
takes about half a minute).
"""

import argparse
import gc
import os
import sys
import tempfile
import time

import yaml

INTERFACES = 8


def device_text(index):
    name = "R%05d" % index
    lines = [
        "  %s:" % name,
        "    type: router",
        "    os: iosxe",
        "    platform: cat9k",
        "    alias: dut%d" % index,
        "    credentials:",
        "      default: {username: admin, password: '%%ENC{w5PDosOUw5fDosKQ}'}",
        "    connections:",
        "      cli: {protocol: ssh, ip: 10.%d.%d.%d, port: 22}" % (index >> 16 & 255, index >> 8 & 255, index & 255),
        "    custom:",
        "      store: state/%s" % name,
        "      tags: [lab, rack-%d, row-%d]" % (index % 40, index % 7),
        "    clean:",
        "      images: [golden/%s.cfg]" % name,
    ]
    return "\n".join(lines) + "\n"


def topology_text(index):
    name = "R%05d" % index
    lines = ["  %s:" % name, "    interfaces:"]
    for port in range(INTERFACES):
        lines += [
            "      GigabitEthernet0/0/%d:" % port,
            "        type: ethernet",
            "        link: link-%d-%d" % (index, port),
            "        alias: port%d" % port,
            "        ipv4: 172.%d.%d.%d/31" % (16 + port, index >> 8 & 255, index & 255),
            '        description: "to %s port %d"' % ("R%05d" % (index + 1), port),
        ]
    return "\n".join(lines) + "\n"


def write_testbed(path, devices):
    with open(path, "w", encoding="utf-8") as stream:
        stream.write("testbed:\n  name: bench\n  servers:\n    tftp: {address: 10.1.1.1}\ndevices:\n")
        for index in range(devices):
            stream.write(device_text(index))
        stream.write("topology:\n")
        for index in range(devices):
            stream.write(topology_text(index))


def devices_for_mb(megabytes):
    per_device = len(device_text(0)) + len(topology_text(0))
    return max(1, megabytes * 2**20 // per_device)


def best_of(repeat, fn):
    times = []
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def summary(testbed):
    """What the load gave, for the check that both parsers agree."""
    return {name: (device.__dict__, device.clean) for name, device in testbed.devices.items()}, testbed.raw_config


class _CollectorLeftOn(object):
    """Stands for the ``gc`` module in the loader: the collector stays on
    during a load, as before the loader paused it."""

    @staticmethod
    def isenabled():
        return False

    @staticmethod
    def disable():
        pass


def load_as_before(load, pure):
    """``load()`` through the loader as it was: the collector running, and
    with ``pure`` the pure-Python parser only."""
    from vantu.utils.yaml import Loader
    from vantu.utils.yaml import loader as yaml_loader

    saved = Loader.fast_loader, yaml_loader.gc
    try:
        yaml_loader.gc = _CollectorLeftOn
        if pure:
            Loader.fast_loader = None
        return load()
    finally:
        Loader.fast_loader, yaml_loader.gc = saved


def measure(path, repeat, pure_repeat):
    from vantu.topology import loader as testbed_loader
    from vantu.utils.yaml import Loader

    def load():
        return testbed_loader.load(path)

    pure, pure_testbed = best_of(pure_repeat, lambda: load_as_before(load, pure=True))
    collecting, _ = best_of(repeat, lambda: load_as_before(load, pure=False))
    libyaml, testbed = best_of(repeat, load)
    if summary(testbed) != summary(pure_testbed):
        raise SystemExit("the two parsers gave different testbeds")

    def bare():
        with open(path, encoding="utf-8") as stream:
            text = stream.read()
        gc.disable()
        try:
            return yaml.load(text, Loader=Loader.fast_loader)
        finally:
            gc.enable()

    floor, _ = best_of(repeat, bare)
    size = os.path.getsize(path) / 2**20
    print("  testbed loader, pure-Python parser, collector on (before) : %8.3f s" % pure)
    print(
        "  testbed loader, libyaml parser, collector on              : %8.3f s  (%.1fx faster)"
        % (collecting, pure / collecting)
    )
    print(
        "  testbed loader, libyaml parser, collector paused (after)  : %8.3f s  (%.1fx faster)"
        % (libyaml, pure / libyaml)
    )
    print(
        "  bare libyaml parse of the file, collector paused (floor)  : %8.3f s  (loader: %.2fx)"
        % (floor, libyaml / floor)
    )
    print("  %d devices, %.1f MB" % (len(testbed.devices), size))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--devices", type=int, default=10000, help="devices of the first testbed (default 10000)")
    parser.add_argument("--large-mb", type=int, default=100, help="size of the larger testbed in MB (default 100)")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each, best counts (default 3)")
    args = parser.parse_args()

    from vantu.utils.yaml import Loader

    if Loader.fast_loader is None:
        print("PyYAML here has no libyaml: both loads would take the pure-Python parser")
        return 1
    with tempfile.TemporaryDirectory(prefix="tidyrig-bench-") as tmp:
        path = os.path.join(tmp, "testbed.yaml")
        write_testbed(path, args.devices)
        print("testbed of %d devices, %d interfaces each:" % (args.devices, INTERFACES))
        measure(path, args.repeat, args.repeat)
        if args.large_mb > 0:
            large = os.path.join(tmp, "large.yaml")
            write_testbed(large, devices_for_mb(args.large_mb))
            print("larger testbed (about %d MB; the pure-Python parser once):" % args.large_mb)
            measure(large, args.repeat, 1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
