#!/usr/bin/env bash
# Runs korvid's benchmarks from a build directory. Further arguments go to
# coldplug_bench (e.g. --sizes 1000,5000 --rounds 3).
set -euo pipefail
BUILD=${1:-build}
shift || true
MICRO=("$BUILD"/libs/kobject-uevent/kobject_uevent_bench "$BUILD"/libs/rule/rule_engine_bench "$BUILD"/daemon/daemon_bench)
COLDPLUG=$BUILD/daemon/coldplug_bench

# A missing benchmark used to be skipped silently, which looked like success.
missing=()
for bench in "${MICRO[@]}" "$COLDPLUG"; do
  [ -x "$bench" ] || missing+=("$bench")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "benchmarks not built: ${missing[*]}" >&2
  echo "configure with -DKORVID_BUILD_BENCHMARKS=ON and build again" >&2
  exit 1
fi

for bench in "${MICRO[@]}"; do
  echo "== $(basename "$bench")"
  "$bench" --benchmark_min_time=0.2
done

echo "== coldplug_bench"
KORVID=$BUILD/daemon/korvid
KORVIDCTL=$BUILD/tools/korvidctl/korvidctl
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: coldplug_bench needs root (loop devices, a tmpfs mount, the kernel's uevent socket)"
  exit 0
fi
if [ ! -x "$KORVID" ] || [ ! -x "$KORVIDCTL" ]; then
  echo "skipped: coldplug_bench needs $KORVID and $KORVIDCTL, which are not built"
  exit 0
fi
# --storage-rules adds the phases with the shipped persistent-storage rules over
# loop devices that carry ext4 images (built-in blkid against the blkid program).
# The instruction count under callgrind is on by default (--no-instructions
# turns it off; without valgrind it is skipped with a note).
"$COLDPLUG" --korvid "$KORVID" --korvidctl "$KORVIDCTL" "$@"
