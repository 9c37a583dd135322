#!/bin/bash
# The storage guest's first process, after the initramfs: mounts the kernel
# file systems, loads the storage drivers from the unpacked Debian kernel and
# runs the steps of steps.sh twice, first without any device manager (the
# baseline: no /run/udev, and DM_DISABLE_UDEV=1 so that libdevmapper makes
# its own nodes and waits for nobody), then with korvid from the build tree
# on this kernel's real /dev and /run/udev. Results go to the 9p share at
# /storage-results; the guest powers off at the end, also when something
# goes wrong.
set -u
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export LC_ALL=C
R=/storage-results
# shellcheck source=/dev/null
. "$R/config.sh"
HERE=$SRC/tests/storage
ST=/run/storage        # state shared with steps.sh
LOGS=/run/storage-logs # large logs, copied to the share after every step

# The steps in the order they run; every pass runs all of them.
STEPS=(
  01-loops 02-dm-create 03-dm-mkfs 04-dm-suspend 05-dm-settle-suspended 06-dm-resume
  07-lv-create 08-lv-deactivate 09-lv-activate 10-lv-dash
  11-luks-format 12-luks-open 13-md-create 14-md-mkfs 15-pyudev
  16-dm-remove 17-lv-remove 18-luks-close 19-md-stop 20-leftovers 21-cleanup
)

say() { echo "storage-guest: $*"; }

power_off() {
  sync
  "$KROOT/bin/busybox" poweroff -f
  sleep 30
  echo o >/proc/sysrq-trigger
}

# A failure of the set-up ends the run; the host reports the text.
abort() {
  say "ERROR: $*"
  echo "error: $*" >"$R/done"
  copy_logs
  power_off
}

copy_logs() {
  [ -d "$LOGS" ] && cp -a "$LOGS"/. "$R"/ 2>/dev/null
  return 0
}

mount_kernel_file_systems() {
  mount -t proc proc /proc || return 1
  mount -t sysfs sysfs /sys || return 1
  mount -t devtmpfs devtmpfs /dev || return 1
  mkdir -p /dev/pts /dev/shm
  mount -t devpts devpts /dev/pts || return 1
  mount -t tmpfs tmpfs /dev/shm || return 1
  # A fresh /run: nothing of the host's (no udev directory), and room for
  # lvm's locks and korvid's database.
  mount -t tmpfs -o mode=755 tmpfs /run || return 1
  mkdir -p /run/lock
  # No tmpfs over /tmp: the tree under test, the unpacked kernel and the
  # copies of korvid may lie below the host's /tmp (a clone there), and the
  # guest must keep seeing them. Scratch space is below /run (steps.sh).
  # The unpacked kernel's modules where modprobe (also the kernel's
  # request_module) looks for them.
  mkdir -p /lib/modules
  mount --bind "$KROOT/lib/modules" /lib/modules || return 1
}

# --- korvid ------------------------------------------------------------------
KORVID_PID=
MONITOR_PID=
start_korvid() {
  say "starting korvid"
  env KORVID_DEV_ROOT=/dev KORVID_HAS_DEVTMPFS=1 KORVID_UDEV_ROOT=/run/udev \
    KORVID_EXTRA_RULE_DIRS="$RULES" NO_COLOR=1 KORVID_LOG=debug \
    "$KORVID" </dev/null >>"$LOGS/korvid.log" 2>&1 &
  KORVID_PID=$!
  local t0=$EPOCHREALTIME
  if ! timeout 150 "$KORVIDCTL" trigger --settle --timeout 140 >"$LOGS/korvid-coldplug.log" 2>&1; then
    say "korvidctl trigger --settle failed: $(tail -n 3 "$LOGS/korvid-coldplug.log" | tr '\n' ' ')"
    return 1
  fi
  local control=missing
  [ -e /run/udev/control ] && control=present
  echo "$control" >"$R/udev-control.txt"
  say "coldplug took $(elapsed "$t0") s; /run/udev/control: $control"
  "$KORVIDCTL" monitor --kernel --json </dev/null >"$LOGS/korvid-monitor.jsonl" 2>&1 &
  MONITOR_PID=$!
  # The monitor subscribes before it prints anything; give it a moment.
  sleep 1
}

stop_korvid() {
  if [ -n "$MONITOR_PID" ]; then
    kill -INT "$MONITOR_PID" 2>/dev/null
    wait "$MONITOR_PID" 2>/dev/null
    MONITOR_PID=
  fi
  [ -n "$KORVID_PID" ] || return 0
  kill -INT "$KORVID_PID" 2>/dev/null
  local _
  for _ in $(seq 1 100); do
    kill -0 "$KORVID_PID" 2>/dev/null || break
    sleep 0.2
  done
  if kill -0 "$KORVID_PID" 2>/dev/null; then
    say "korvid did not stop within 20 s of SIGINT; killing it"
    echo "korvid did not stop within 20 s of SIGINT" >>"$R/guest-problems.txt"
    kill -KILL "$KORVID_PID" 2>/dev/null
  fi
  wait "$KORVID_PID" 2>/dev/null
  echo "korvid exit status: $?" >>"$LOGS/korvid.log"
  KORVID_PID=
}

# --- steps -------------------------------------------------------------------
# Seconds since a value of EPOCHREALTIME, with two decimals.
elapsed() {
  local a=${1/./} b=${EPOCHREALTIME/./}
  local d=$((b - a))
  printf '%d.%02d' $((d / 1000000)) $((d % 1000000 / 10000))
}

# Runs a command in a session of its own for at most SECONDS; then ends
# every process of that session (a tool waiting for a dm cookie blocks its
# signals, so a plain SIGTERM to the step's shell leaves it behind, still
# holding its locks) and returns 124.
run_limited() {
  local seconds=$1 pid deadline
  shift
  setsid "$@" &
  pid=$!
  deadline=$((${EPOCHREALTIME/./} + seconds * 1000000))
  while [ "${EPOCHREALTIME/./}" -lt $deadline ]; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM -- "-$pid" 2>/dev/null
    deadline=$((${EPOCHREALTIME/./} + 3000000))
    while [ "${EPOCHREALTIME/./}" -lt $deadline ]; do
      kill -0 -- "-$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 124
  fi
  wait "$pid"
}

count_semaphores() { ipcs -s 2>/dev/null | awk 'tolower($1) ~ /^0x0d4d/ {n++} END {print n + 0}'; }

one_line() { tr '\t\n' '  ' | sed 's/  */ /g; s/^ //; s/ $//'; }

run_step() {
  local mode=$1 step=$2
  local log=$R/logs/$mode-$step.log
  echo "$mode $step" >"$ST/step"
  : >"$ST/notes"
  : >"$ST/current"
  rm -f "$ST/late"
  say "$mode $step"
  local t0=$EPOCHREALTIME status=0 hang=no
  run_limited "$STEP_TIMEOUT" bash "$HERE/steps.sh" "do" "$step" </dev/null >"$log" 2>&1 || status=$?
  local seconds
  seconds=$(elapsed "$t0")
  if [ $status -eq 124 ]; then
    hang=yes
    echo "timed out after ${STEP_TIMEOUT}s in: $(cat "$ST/current")" >>"$ST/notes"
  fi
  local sems
  sems=$(count_semaphores)
  local verdict links_ok=- check_notes=
  echo "$mode $step check" >"$ST/step"
  verdict=$(timeout -k 5 60 bash "$HERE/steps.sh" check "$step" </dev/null 2>>"$log") || verdict="no	the check itself failed or timed out"
  links_ok=${verdict%%$'\t'*}
  [[ $verdict == *$'\t'* ]] && check_notes=${verdict#*$'\t'}
  local notes
  notes=$( (cat "$ST/notes"; [ -n "$check_notes" ] && echo "$check_notes") | paste -sd ';' | sed 's/;/; /g' | one_line)
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$mode" "$step" "$seconds" "$status" "$hang" "$sems" "$links_ok" "${notes:--}" >>"$R/results.tsv"
  say "$mode $step: ${seconds}s status $status hang $hang semaphores $sems links $links_ok ${notes:+($notes)}"
  copy_logs
}

run_pass() {
  local mode=$1
  mkdir -p "$ST"
  printf 'MODE=%s\n' "$mode" >"$ST/state"
  echo "$mode start" >"$ST/step"
  if [ "$mode" = korvid ]; then
    start_korvid || {
      stop_korvid
      abort "korvid did not start (see korvid.log)"
    }
  else
    [ ! -e /run/udev ] || abort "/run/udev exists in the baseline pass"
  fi
  local step
  for step in "${STEPS[@]}"; do run_step "$mode" "$step"; done
  echo "$mode end" >"$ST/step"
  if [ "$mode" = korvid ]; then stop_korvid; fi
  copy_logs
}

# What a pass left in /dev goes, so that the next pass sees only what its own
# tools and device manager make.
scrub_dev() {
  rm -rf /dev/disk /dev/vgt /dev/md
  local entry
  for entry in /dev/mapper/*; do
    [ "$entry" = /dev/mapper/control ] || rm -f "$entry"
  done
}

# --- main --------------------------------------------------------------------
mount_kernel_file_systems || {
  echo "storage-guest: cannot mount the kernel file systems"
  power_off
}
hostname storage-guest
mkdir -p "$LOGS" "$R/logs"
: >"$R/results.tsv"
say "kernel $(uname -r), $(nproc) processors"

modprobe -v -a loop dm-mod dm-crypt raid1 xts algif_skcipher >"$LOGS/modprobe.log" 2>&1 ||
  abort "modprobe failed: $(one_line <"$LOGS/modprobe.log")"
lsmod >"$LOGS/lsmod.txt" 2>&1
dmsetup targets >"$LOGS/dm-targets.txt" 2>&1 || abort "dmsetup targets failed: $(one_line <"$LOGS/dm-targets.txt")"
{
  echo "kernel: $(uname -r)"
  for tool in dmsetup lvm cryptsetup mdadm; do echo "$tool: $("$tool" --version 2>&1 | head -n 3 | one_line)"; done
  echo "python3-pyudev: $(/usr/bin/python3 -c 'import pyudev; print(pyudev.__version__)' 2>&1)"
} >"$R/versions.txt"

# Every kernel event of both passes, with the step it came in.
/usr/bin/python3 "$HERE/uevent-log.py" "$LOGS/uevents.jsonl" "$ST/step" 2>"$LOGS/uevent-log.err" &
UEVENT_LOG_PID=$!
mkdir -p "$ST"
echo "setup" >"$ST/step"
sleep 1

t_all=$EPOCHREALTIME
run_pass baseline
scrub_dev
run_pass korvid
say "both passes took $(elapsed "$t_all") s"

kill "$UEVENT_LOG_PID" 2>/dev/null
wait "$UEVENT_LOG_PID" 2>/dev/null
dmesg >"$LOGS/dmesg.txt" 2>&1
copy_logs
/usr/bin/python3 "$HERE/check.py" --table-only "$R" >"$R/results.md" 2>&1
echo ok >"$R/done"
say "done"
power_off
