#!/usr/bin/python3
"""Reads block devices' properties through libudev (python3-pyudev), as any
libudev client would: the kernel's uevent values plus what the device
manager recorded in its database under /run/udev.

  pyudev-probe.py OUT.json NODE KEY=VALUE... [-- NODE KEY=VALUE...]...
      records every property of each NODE and compares the listed ones
      (an empty VALUE: present with any value) into OUT.json;
  pyudev-probe.py --verdict OUT.json
      prints a one-line summary; exit status 1 when a property differs.
"""
import json
import os
import sys


def probe(out_path, args):
    import pyudev

    groups, current = [], []
    for arg in args:
        if arg == "--":
            groups.append(current)
            current = []
        else:
            current.append(arg)
    groups.append(current)

    context = pyudev.Context()
    report = {"udev_root_exists": os.path.isdir("/run/udev"), "devices": []}
    for group in groups:
        if not group:
            continue
        node, expected = group[0], dict(a.split("=", 1) for a in group[1:])
        entry = {"node": node, "expected": expected, "observed": {}, "mismatches": []}
        try:
            device = pyudev.Devices.from_device_file(context, node)
            entry["observed"] = {k: device.properties[k] for k in device.properties}
            entry["is_initialized"] = bool(device.is_initialized)
            entry["links"] = sorted(device.device_links)
        except Exception as error:  # a missing node is a result, not a crash
            entry["error"] = f"{type(error).__name__}: {error}"
        for key, value in expected.items():
            seen = entry["observed"].get(key)
            if seen is None:
                entry["mismatches"].append(f"{key} missing")
            elif value and seen != value:
                entry["mismatches"].append(f"{key}={seen}, not {value}")
        report["devices"].append(entry)
    with open(out_path, "w") as out:
        json.dump(report, out, indent=1, sort_keys=True)
        out.write("\n")


def verdict(path):
    with open(path) as f:
        report = json.load(f)
    total = wrong = 0
    problems = []
    for entry in report["devices"]:
        total += len(entry["expected"])
        wrong += len(entry["mismatches"])
        name = entry["expected"].get("DM_NAME") or os.path.basename(entry["node"])
        if entry.get("error"):
            problems.append(f"{name}: {entry['error']}")
        if entry["mismatches"]:
            problems.append(f"{name}: " + ", ".join(entry["mismatches"]))
    print(f"{total - wrong} of {total} properties as expected" + ("; " + "; ".join(problems) if problems else ""))
    return 1 if wrong else 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--verdict":
        return verdict(sys.argv[2])
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    probe(sys.argv[1], sys.argv[2:])
    return 0


if __name__ == "__main__":
    sys.exit(main())
