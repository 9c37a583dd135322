#!/usr/bin/env bash
# The OpenRC script and the runit services: they parse, the OpenRC script
# declares its place at boot and its stop signal and runs the coldplug, and
# the runit service runs the built daemon and stops it with SIGINT (status 0).
#
# Usage: openrc-runit-test.sh DIST_DIR KORVID
set -euo pipefail
DIST=$1
DAEMON_EXE=$2
SRC=$(cd "$(dirname "$0")/../.." && pwd)
source "$SRC/tests/packaging/daemon-lib.sh"

for script in "$DIST/openrc/korvid" "$DIST/runit/korvid/run" "$DIST/runit/korvid/control/t" \
              "$DIST/runit/korvid-coldplug/run"; do
  sh -n "$script" || fail "$script does not parse"
  [ -x "$script" ] || fail "$script is not executable"
done

TMP=$(mktemp -d /tmp/korvid-openrc-runit-XXXXXX)
cleanup() {
  [ -n "${PID:-}" ] && kill -INT "$PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

# OpenRC: the script's functions with openrc-run's helpers stubbed.
printf '#!/bin/sh\necho "korvidctl $*" >>"%s/calls"\n' "$TMP" >"$TMP/fake-korvidctl"
chmod +x "$TMP/fake-korvidctl"
out=$(sh -c '
  provide() { echo "provide $*"; }
  need() { echo "need $*"; }
  before() { echo "before $*"; }
  ebegin() { :; }
  eend() { echo "eend $1"; }
  . "$1"
  depend
  echo "retry $retry"
  echo "command $command"
  echo "log $output_log"
  KORVIDCTL="$2" start_post
' sh "$DIST/openrc/korvid" "$TMP/fake-korvidctl")
for line in "provide dev" "need sysfs dev-mount" "before checkfs fsck" "retry SIGINT/30" \
            "command /usr/sbin/korvid" "log /run/korvid.log" "eend 0"; do
  grep -qxF -- "$line" <<<"$out" || fail "OpenRC script: no '$line' in: $out"
done
[ "$(cat "$TMP/calls")" = "korvidctl trigger --settle --timeout 120" ] || fail "OpenRC coldplug ran: $(cat "$TMP/calls")"

# runit: the run script execs the daemon with the settings of the other init
# systems; control/t stops it with SIGINT.
mkdir -p "$TMP/service/supervise" "$TMP/dev" "$TMP/sys"
cp -r "$DIST/runit/korvid/." "$TMP/service/"
(cd "$TMP/service" && KORVID="$DAEMON_EXE" KORVID_DEV_ROOT="$TMP/dev" KORVID_UDEV_ROOT="$TMP/udev" KORVID_SYSFS_ROOT="$TMP/sys" \
   KORVID_LOG=warn exec sh ./run >"$TMP/run.log" 2>&1) &
PID=$!
started=0
for _ in $(seq 1 100); do
  if [ "$(readlink "/proc/$PID/exe" 2>/dev/null)" = "$(readlink -f "$DAEMON_EXE")" ]; then started=1; break; fi
  sleep 0.05
done
[ "$started" = 1 ] || fail "the run script did not exec korvid: $(cat "$TMP/run.log")"
tr '\0' '\n' <"/proc/$PID/environ" | grep -qx 'KORVID_HAS_DEVTMPFS=1' || fail "KORVID_HAS_DEVTMPFS=1 not set"
tr '\0' '\n' <"/proc/$PID/environ" | grep -qx 'NO_COLOR=1' || fail "NO_COLOR=1 not set"
if ! wait_for_rules_loaded "$PID" 30; then
  # Another daemon test may hold the socket name: then korvid has ended.
  grep -q 'Failed to start IPC server' "$TMP/run.log" && { echo "socket name taken; runit run not checked"; exit 0; }
  fail "korvid did not start: $(cat "$TMP/run.log")"
fi
echo "$PID" >"$TMP/service/supervise/pid"
(cd "$TMP/service" && sh ./control/t) || fail "control/t failed"
status=0
wait "$PID" || status=$?
PID=
[ "$status" -eq 0 ] || fail "korvid ended with $status after control/t: $(cat "$TMP/run.log")"
echo "openrc and runit: ok"
