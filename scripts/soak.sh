#!/usr/bin/env bash
# Runs korvid's soak test from a build directory: the built daemon under real
# load for the given number of seconds (default 600), then the checks of
# daemon/soak/soak.cpp. Further arguments go to korvid_soak (e.g. --clients 32
# --seed 7). Needs root: it makes loop devices and writes uevent files.
#
# The driver runs in a network namespace of its own, so its daemon's abstract
# IPC socket name never meets another daemon's; kernel uevents still arrive.
set -euo pipefail
BUILD=${1:-build}
DURATION=${2:-600}
shift 2 || true
SOAK=$BUILD/daemon/korvid_soak

if [ "$(id -u)" -ne 0 ]; then
  echo "make soak needs root (loop devices, uevent files, a network namespace)" >&2
  exit 2
fi
if [ ! -x "$SOAK" ]; then
  echo "$SOAK is not built: configure with -DKORVID_BUILD_TESTS=ON and build again" >&2
  exit 2
fi
exec unshare -n "$SOAK" --seconds "$DURATION" "$@"
