#!/usr/bin/python3
"""Reads the storage guest's results (results.tsv: mode, step, seconds,
status, hang, sems_left, links_ok, notes), prints them as a table and checks
them:

  baseline (no device manager): every step ran to its end with status 0;
  korvid: every step ran to its end with status 0, no semaphore of a dm
  operation is left, every link and property the step should leave is there
  (or gone), and settling while a dm device is suspended is quick.

  check.py RESULTS_DIR            table, uevents.md, checks; exit 1 on failure
  check.py --table-only RESULTS_DIR   the markdown table only
"""
import collections
import json
import os
import sys

STEPS = [
    "01-loops", "02-dm-create", "03-dm-mkfs", "04-dm-suspend", "05-dm-settle-suspended", "06-dm-resume",
    "07-lv-create", "08-lv-deactivate", "09-lv-activate", "10-lv-dash",
    "11-luks-format", "12-luks-open", "13-md-create", "14-md-mkfs", "15-pyudev",
    "16-dm-remove", "17-lv-remove", "18-luks-close", "19-md-stop", "20-leftovers", "21-cleanup",
]
MODES = ["baseline", "korvid"]
# korvid answers a settle while a dm device is suspended without waiting
# for the device (a probe would block until the resume).
SUSPENDED_SETTLE_LIMIT = 10.0
COLUMNS = ["seconds", "status", "hang", "sems_left", "links_ok", "notes"]


def read_results(directory):
    rows = {}
    path = os.path.join(directory, "results.tsv")
    if not os.path.exists(path):
        return rows
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 2 + len(COLUMNS):
                continue
            rows[(fields[0], fields[1])] = dict(zip(COLUMNS, fields[2:]))
    return rows


LEGEND = """Each step once without a device manager (baseline: no /run/udev,
DM_DISABLE_UDEV=1) and once with korvid. s: seconds; status: the step's exit
status (124: timed out); hang: whether it ran into its time-out; sems: SysV
semaphores of dm cookies (keys 0x0d4d....) left after the step; links: yes
when every link and property the step should leave is there (or gone), no
when not (the notes say which), - when the step has nothing to check.
"""


def markdown(rows):
    out = [LEGEND,
           "| step | baseline s | status | hang | sems | links | korvid s | status | hang | sems | links |",
           "|---|---:|---:|---|---:|---|---:|---:|---|---:|---|"]
    for step in STEPS:
        cells = [step]
        for mode in MODES:
            row = rows.get((mode, step))
            cells += [row[c] for c in COLUMNS[:-1]] if row else ["(missing)"] + [""] * 4
        out.append("| " + " | ".join(cells) + " |")
    for mode in MODES:
        notes = [(s, rows[(mode, s)]["notes"]) for s in STEPS if (mode, s) in rows and rows[(mode, s)]["notes"] != "-"]
        if notes:
            out += ["", f"Notes, {mode}:", ""]
            out += [f"- {step}: {text}" for step, text in notes]
    return "\n".join(out) + "\n"


def checks(directory, rows):
    """Yields (name, ok, detail)."""
    done = ""
    try:
        with open(os.path.join(directory, "done")) as f:
            done = f.read().strip()
    except OSError:
        pass
    yield "guest finished", done == "ok", done or "no 'done' file"
    try:
        with open(os.path.join(directory, "guest-problems.txt")) as f:
            problems = f.read().strip()
    except OSError:
        problems = ""
    yield "korvid stopped on SIGINT", not problems, problems

    # libdevmapper synchronises with a device manager only when it finds
    # /run/udev/control; then every dm event carries a semaphore's cookie.
    try:
        with open(os.path.join(directory, "udev-control.txt")) as f:
            control = f.read().strip()
    except OSError:
        control = "not recorded"
    yield "korvid made /run/udev/control", control == "present", control
    cookies = dm_cookies(directory, "korvid")
    synced = [c for c in cookies if c & 0xFFFF]
    yield "dm tools synchronised with korvid (DM_COOKIE with a semaphore)", \
        bool(cookies) and len(synced) == len(cookies), \
        f"{len(synced)} of {len(cookies)} dm events with DM_COOKIE had a semaphore"

    for mode in MODES:
        if not any(m == mode for m, _ in rows):
            yield f"{mode} pass", False, "no results at all"
            continue
        for step in STEPS:
            row = rows.get((mode, step))
            name = f"{mode} {step}"
            if row is None:
                yield name, False, "no result"
                continue
            details = []
            if row["hang"] != "no":
                details.append("timed out")
            if row["status"] != "0":
                details.append(f"status {row['status']}")
            if mode == "korvid":
                if row["sems_left"] != "0":
                    details.append(f"{row['sems_left']} dm semaphores left")
                if row["links_ok"] == "no":
                    details.append("links/properties wrong")
                if step == "05-dm-settle-suspended":
                    try:
                        seconds = float(row["seconds"])
                    except ValueError:
                        seconds = float("inf")
                    if seconds > SUSPENDED_SETTLE_LIMIT:
                        details.append(f"settle took {row['seconds']} s (limit {SUSPENDED_SETTLE_LIMIT:g})")
            detail = "; ".join(details)
            if details and row["notes"] != "-":
                detail += f" ({row['notes']})"
            yield name, not details, detail


def read_uevents(directory):
    try:
        with open(os.path.join(directory, "uevents.jsonl")) as f:
            lines = f.readlines()
    except OSError:
        return []
    events = []
    for line in lines:
        try:
            events.append(json.loads(line))
        except ValueError:
            continue
    return events


def dm_cookies(directory, mode):
    """The DM_COOKIE values of the pass's kernel events."""
    cookies = []
    for event in read_uevents(directory):
        props = event.get("props", {})
        if event.get("step", "").split(" ")[0] == mode and "DM_COOKIE" in props:
            try:
                cookies.append(int(props["DM_COOKIE"]))
            except ValueError:
                cookies.append(0)
    return cookies


# libdevmapper's DM_COOKIE: the low 16 bits name the semaphore (key
# 0x0d4dXXXX), the high 16 bits are the udev flags of the operation.
COOKIE_FLAGS = [
    (0x0001, "DISABLE_DM_RULES"), (0x0002, "DISABLE_SUBSYSTEM_RULES"), (0x0004, "DISABLE_DISK_RULES"),
    (0x0008, "DISABLE_OTHER_RULES"), (0x0010, "LOW_PRIORITY"), (0x0020, "DISABLE_LIBRARY_FALLBACK"),
    (0x0040, "PRIMARY_SOURCE"),
] + [(0x0100 << i, f"SUBSYSTEM_FLAG{i}") for i in range(8)]


def describe_cookie(text):
    try:
        value = int(text)
    except ValueError:
        return text
    flags = value >> 16
    names = [name for bit, name in COOKIE_FLAGS if flags & bit]
    return f"{value} (0x{value:08x}: semaphore 0x0d4d{value & 0xffff:04x}, flags 0x{flags:04x}" + \
        (" " + "|".join(names) if names else "") + ")"


def uevent_summary(directory):
    events = read_uevents(directory)
    if not events:
        return "no uevents.jsonl\n"
    out = ["# Kernel uevents of dm and md devices", "",
           "Every kernel event for a dm-* or md* block device, by pass and step, with the",
           "dm-related properties it carried (DM_COOKIE decoded as libdevmapper builds it).", ""]
    counts = collections.Counter()
    lines = []
    for event in events:
        props = event.get("props", {})
        name = props.get("DEVNAME", "")
        if not (name.startswith("dm-") or name.startswith("md")):
            continue
        extra = {k: v for k, v in props.items() if k.startswith(("DM_", "MD_", "RESIZE", "SYNTH_"))}
        if "DM_COOKIE" in extra:
            extra["DM_COOKIE"] = describe_cookie(extra["DM_COOKIE"])
        kind = ("dm " if name.startswith("dm-") else "md ") + event.get("step", "").split(" ")[0]
        counts[(kind, props.get("ACTION", "?"), "all")] += 1
        for key in ("DM_COOKIE", "DM_NAME", "DM_UUID"):
            if key in props:
                counts[(kind, props.get("ACTION", "?"), key)] += 1
        extras = ", ".join(f"{k}={v}" for k, v in sorted(extra.items())) or "-"
        lines.append(f"| {event.get('step', '')} | {props.get('SEQNUM', '')} | {props.get('ACTION', '')} "
                     f"| {name} | {extras} |")
    out += ["| kind, pass | action | events | with DM_COOKIE | with DM_NAME | with DM_UUID |", "|---|---|---:|---:|---:|---:|"]
    for kind, action in sorted({(k, a) for k, a, _ in counts}):
        out.append(f"| {kind} | {action} | {counts[(kind, action, 'all')]} | {counts[(kind, action, 'DM_COOKIE')]} "
                   f"| {counts[(kind, action, 'DM_NAME')]} | {counts[(kind, action, 'DM_UUID')]} |")
    out += ["", "| pass step | SEQNUM | action | device | properties |", "|---|---:|---|---|---|"] + lines
    return "\n".join(out) + "\n"


def main():
    table_only = len(sys.argv) == 3 and sys.argv[1] == "--table-only"
    if not table_only and len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    directory = sys.argv[-1]
    rows = read_results(directory)
    table = markdown(rows)
    if table_only:
        sys.stdout.write(table)
        return 0
    with open(os.path.join(directory, "results.md"), "w") as f:
        f.write(table)
    with open(os.path.join(directory, "uevents.md"), "w") as f:
        f.write(uevent_summary(directory))
    print()
    sys.stdout.write(table)
    print()
    passed = failed = 0
    for name, ok, detail in checks(directory, rows):
        if ok:
            passed += 1
        else:
            failed += 1
            print(f"FAIL {name}: {detail}")
    print(f"\nresults in {directory} (results.md, results.tsv, commands.tsv, uevents.md, korvid.log, console.log)")
    print(f"storage: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
