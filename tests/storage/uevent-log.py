#!/usr/bin/python3
"""Records every kernel uevent (netlink group 1) as one JSON line:
monotonic time, the "MODE STEP" text found in STEP_FILE when it came, the
kernel's header and its properties.

  uevent-log.py OUT.jsonl STEP_FILE
"""
import json
import socket
import sys
import time

SO_RCVBUFFORCE = 33
NETLINK_KOBJECT_UEVENT = 15


def main():
    out_path, step_file = sys.argv[1], sys.argv[2]
    sock = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_KOBJECT_UEVENT)
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 16 << 20)
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
    sock.bind((0, 1))
    with open(out_path, "a", buffering=1) as out:
        while True:
            try:
                data = sock.recv(1 << 16)
            except OSError as error:  # ENOBUFS: events were lost
                out.write(json.dumps({"t": time.monotonic(), "error": str(error)}) + "\n")
                continue
            fields = data.split(b"\0")
            props = {}
            for field in fields[1:]:
                key, sep, value = field.decode(errors="replace").partition("=")
                if sep:
                    props[key] = value
            try:
                with open(step_file) as f:
                    step = f.read().strip()
            except OSError:
                step = ""
            out.write(json.dumps({"t": round(time.monotonic(), 3), "step": step,
                                  "header": fields[0].decode(errors="replace"), "props": props}) + "\n")


if __name__ == "__main__":
    main()
