#!/bin/sh
# The systemd units pass systemd-analyze without a complaint and keep the
# settings korvid depends on: korvid.service runs the daemon,
# korvid-trigger.service the coldplug once it is ready, korvid-settle.service
# waits for the coldplug's events on behalf of the units ordered after it.
#
# Usage: unit-test.sh DIST_DIR KORVID KORVIDCTL    (exit 77: no systemd-analyze)
set -eu
DIST=$1
DAEMON=$2
CTL=$3
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed; skipping"
  exit 77
fi
TMP=$(mktemp -d /tmp/korvid-unit-test-XXXXXX)
trap 'rm -rf "$TMP"' EXIT

status=0
UNITS="korvid.service korvid-trigger.service korvid-settle.service"
for unit in $UNITS; do
  [ -f "$DIST/$unit" ] || { echo "missing unit: $unit"; status=1; }
done
# Every shipped unit is one of those checked here.
for path in "$DIST"/*.service; do
  case " $UNITS " in
    *" ${path##*/} "*) ;;
    *) echo "unit not checked: ${path##*/}"; status=1 ;;
  esac
done
[ "$status" -eq 0 ] || exit "$status"

# has UNIT LINE...: every LINE is a line of UNIT, exactly.
has() {
  unit=$1
  shift
  for setting in "$@"; do
    grep -qxF -- "$setting" "$DIST/$unit" || { echo "$unit: missing: $setting"; status=1; }
  done
}
# lacks UNIT PATTERN WHY: no line of UNIT matches PATTERN.
lacks() {
  if grep -qE -- "$2" "$DIST/$1"; then echo "$1: $3: $(grep -E -- "$2" "$DIST/$1")"; status=1; fi
}

has korvid.service Type=notify LimitNOFILE=65536 ExecStart=/usr/sbin/korvid KillSignal=SIGINT Restart=on-failure \
  Environment=NO_COLOR=1 Environment=KORVID_HAS_DEVTMPFS=1 DefaultDependencies=no \
  "Before=sysinit.target shutdown.target" WantedBy=sysinit.target
# SIGHUP is no reload for korvid.
lacks korvid.service '^ExecReload=' "has an ExecReload"
# The coldplug is a unit of its own: a failing or slow one must not hold
# up, or stop, the daemon.
lacks korvid.service '^ExecStart(Pre|Post)=' "runs more than the daemon"

has korvid-trigger.service Type=oneshot RemainAfterExit=yes DefaultDependencies=no \
  Wants=korvid.service After=korvid.service Before=sysinit.target WantedBy=sysinit.target \
  "ExecStart=/usr/bin/korvidctl trigger --timeout 120"
# The waiting is korvid-settle.service's.
lacks korvid-trigger.service '^ExecStart=.*--settle' "waits for the events itself"

has korvid-settle.service Type=oneshot RemainAfterExit=yes DefaultDependencies=no \
  Wants=korvid.service "After=korvid.service korvid-trigger.service" Before=sysinit.target \
  "ExecStart=/usr/bin/korvidctl settle --timeout 180"
# Pulled in only by the units that need it.
lacks korvid-settle.service '^(\[Install\]|WantedBy=|RequiredBy=)' "is pulled in by itself"

# Every unit waits at least as long as its korvidctl would.
for unit in korvid-trigger.service korvid-settle.service; do
  wait=$(sed -n 's/^ExecStart=.* --timeout \([0-9]*\)$/\1/p' "$DIST/$unit")
  limit=$(sed -n 's/^TimeoutStartSec=\([0-9]*\)$/\1/p' "$DIST/$unit")
  if [ -z "$wait" ] || [ -z "$limit" ] || [ "$limit" -le "$wait" ]; then
    echo "$unit: TimeoutStartSec=${limit:-?} does not exceed korvidctl's --timeout ${wait:-?}"
    status=1
  fi
done

# systemd-analyze checks that the executables exist: point at built ones.
# The units are verified together, so each finds the others it names.
set --
for unit in $UNITS; do
  sed -e "s|/usr/sbin/korvid|$DAEMON|" -e "s|/usr/bin/korvidctl|$CTL|" "$DIST/$unit" >"$TMP/$unit"
  set -- "$@" "$TMP/$unit"
done
out=$(systemd-analyze verify --man=no "$@" 2>&1) || { echo "systemd-analyze failed"; status=1; }
if [ -n "$out" ]; then
  echo "systemd-analyze: $out"
  status=1
fi
exit $status
