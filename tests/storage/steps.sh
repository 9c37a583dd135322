#!/bin/bash
# The storage steps, run by guest.sh once per pass (MODE baseline or korvid):
#   steps.sh do STEP      runs the step's commands (under a time-out);
#   steps.sh check STEP   prints "yes", "no" or "-" (nothing to check), a
#                         tab and notes: whether the links and properties the
#                         step should leave are there (or gone).
# Steps keep what later steps need (loop devices, file system UUIDs) in
# /run/storage/state; notes for the results table go to /run/storage/notes;
# every command's time and status go to commands.tsv on the results share.
set -u
R=/storage-results
ST=/run/storage
# shellcheck source=/dev/null
. "$R/config.sh"
# shellcheck source=/dev/null
. "$ST/state"
HERE=$SRC/tests/storage
WORK=/run/storage-work/$MODE  # guest tmpfs (guest.sh), never a host path
# Without a device manager, dmsetup and lvm still leave the nodes to one
# ("trust_udev": no /dev/mapper/NAME, and lvcreate fails with "not found:
# device not cleared"); DM_DISABLE_UDEV makes libdevmapper make them itself.
if [ "$MODE" = baseline ]; then export DM_DISABLE_UDEV=1; fi
STEP=${2:-}

# --- helpers -----------------------------------------------------------------
state() { printf '%s=%q\n' "$1" "$2" >>"$ST/state"; }
note() { echo "$*" >>"$ST/notes"; }

elapsed() {
  local a=${1/./} b=${EPOCHREALTIME/./}
  local d=$((b - a))
  printf '%d.%02d' $((d / 1000000)) $((d % 1000000 / 10000))
}

# Runs one command, logged and timed (commands.tsv: mode, step, seconds,
# status, command). A command that fails leaves a note.
run() {
  echo "+ $*" >&2
  echo "$*" >"$ST/current"
  local t0=$EPOCHREALTIME rc=0
  "$@" || rc=$?
  local seconds
  seconds=$(elapsed "$t0")
  printf '%s\t%s\t%s\t%s\t%s\n' "$MODE" "$STEP" "$seconds" "$rc" "$*" >>"$R/commands.tsv"
  echo "  (${seconds}s, status $rc)" >&2
  [ $rc -eq 0 ] || note "failed with status $rc: $*"
  return $rc
}

# Waits for korvid to finish every event so far; nothing to wait for in the
# baseline.
settle() {
  [ "$MODE" = korvid ] || return 0
  run "$KORVIDCTL" settle --timeout "${1:-50}"
}

# The /dev node of the dm device with this name, from sysfs (no dm ioctl).
dm_node() {
  local d
  for d in /sys/block/dm-*; do
    [ -r "$d/dm/name" ] || continue
    if [ "$(cat "$d/dm/name")" = "$1" ]; then
      echo "/dev/${d##*/}"
      return 0
    fi
  done
  return 1
}
dm_uuid() { cat "/sys/block/${1#/dev/}/dm/uuid" 2>/dev/null; }
# The md array's node (one array at a time here).
md_node() {
  local d
  for d in /sys/block/md*; do
    [ -e "$d" ] || continue
    echo "/dev/${d##*/}"
    return 0
  done
  return 1
}
fs_uuid() { blkid -p -o value -s UUID "$1" 2>/dev/null; }

# --- expectations ------------------------------------------------------------
MISSING=()
CHECKED=0
# LINK must exist and lead to the block device NODE (a symlink to it or a
# node with its numbers).
want() {
  local link=$1 node=$2
  CHECKED=$((CHECKED + 1))
  if [ -z "$node" ] || [ ! -b "$node" ]; then
    MISSING+=("$link: no device to point at")
  elif [ ! -b "$link" ]; then
    MISSING+=("$link missing")
  elif [ "$(stat -L -c %t:%T "$link")" != "$(stat -L -c %t:%T "$node")" ]; then
    MISSING+=("$link points at $(readlink "$link" || echo "another node"), not $node")
  fi
}
# Nothing may be left under this name.
gone() {
  CHECKED=$((CHECKED + 1))
  if [ -e "$1" ] || [ -L "$1" ]; then MISSING+=("$1 still there"); fi
}
# A dm device by this name must not exist any more.
no_dm() {
  CHECKED=$((CHECKED + 1))
  if dm_node "$1" >/dev/null; then MISSING+=("dm device $1 still exists"); fi
}
verdict() {
  local text=${1:-} m
  for m in "${MISSING[@]}"; do text="$text; $m"; done
  text=$(sed -E 's/(; *)+/; /g; s/^; //; s/; $//' <<<"$text")
  if [ $CHECKED -eq 0 ]; then
    printf -- '-\t%s\n' "$text"
  elif [ ${#MISSING[@]} -eq 0 ]; then
    printf 'yes\t%s\n' "$text"
  else
    printf 'no\t%s\n' "$text"
  fi
}
# Evaluates an expectation function; in the korvid pass, when it fails,
# settles once and tries again to tell "late" from "never".
check_now_or_late() {
  "$@"
  if [ ${#MISSING[@]} -gt 0 ] && [ "$MODE" = korvid ]; then
    local first=("${MISSING[@]}")
    MISSING=()
    CHECKED=0
    "$KORVIDCTL" settle --timeout 20 >/dev/null 2>&1
    "$@"
    if [ ${#MISSING[@]} -eq 0 ]; then
      MISSING=("${first[@]}")
      echo "all there after one more settle: too late for the tool" >"$ST/late"
    fi
  fi
}

# --- 01 loop devices over files on tmpfs ---------------------------------------
do_01-loops() {
  mkdir -p "$WORK"
  local x size dev
  for x in a:64M b:64M c:32M d:32M e:64M; do
    size=${x#*:}
    x=${x%%:*}
    run truncate -s "$size" "$WORK/$x.img"
    dev=$(run losetup -f --show "$WORK/$x.img")
    state "LOOP_${x^^}" "$dev"
  done
}
check_01-loops() {
  local x
  for x in A B C D E; do
    local var=LOOP_$x
    CHECKED=$((CHECKED + 1))
    [ -b "${!var:-/nonexistent}" ] || MISSING+=("loop device $x missing")
  done
  verdict "loops: $LOOP_A $LOOP_B $LOOP_C $LOOP_D $LOOP_E"
}

# --- 02-06 a linear dm device, its file system, suspended --------------------
do_02-dm-create() {
  local sectors
  sectors=$(blockdev --getsz "$LOOP_A")
  run dmsetup create lin --uuid TEST-LIN-UUID --table "0 $sectors linear $LOOP_A 0"
}
lin_links() {
  local node
  node=$(dm_node lin)
  want /dev/mapper/lin "$node"
  want /dev/disk/by-id/dm-name-lin "$node"
  want /dev/disk/by-id/dm-uuid-TEST-LIN-UUID "$node"
}
lin_fs_links() {
  local node
  node=$(dm_node lin)
  want /dev/disk/by-label/dmfs "$node"
  want "/dev/disk/by-uuid/${DMFS_UUID:-unknown}" "$node"
}
check_02-dm-create() {
  check_now_or_late lin_links
  verdict "$(dm_node lin || echo 'no dm device lin'); $(cat "$ST/late" 2>/dev/null)"
}

do_03-dm-mkfs() {
  local node target
  node=$(dm_node lin) || { note "no dm device lin"; return 1; }
  target=/dev/mapper/lin
  if [ ! -b "$target" ]; then
    note "/dev/mapper/lin missing: mkfs on $node"
    target=$node
  fi
  run mkfs.ext4 -q -F -L dmfs "$target"
  state DMFS_UUID "$(fs_uuid "$node")"
  DMFS_UUID=$(fs_uuid "$node")
  settle
  [ "$MODE" = korvid ] || return 0
  MISSING=() CHECKED=0
  lin_fs_links
  if [ ${#MISSING[@]} -eq 0 ]; then
    note "label and uuid links came after the write alone"
    return 0
  fi
  note "no label or uuid link after the write and a settle"
  run sh -c "echo change >/sys/block/${node#/dev/}/uevent"
  settle
  MISSING=() CHECKED=0
  lin_fs_links
  if [ ${#MISSING[@]} -eq 0 ]; then note "the links came after a change event"; else note "not even after a change event"; fi
}
check_03-dm-mkfs() {
  lin_fs_links
  verdict "fs uuid ${DMFS_UUID:-unknown}"
}

do_04-dm-suspend() {
  local node
  node=$(dm_node lin) || { note "no dm device lin"; return 1; }
  run dmsetup suspend lin
  run sh -c "echo change >/sys/block/${node#/dev/}/uevent"
}
check_04-dm-suspend() {
  local node
  node=$(dm_node lin)
  CHECKED=$((CHECKED + 1))
  [ "$(cat "/sys/block/${node#/dev/}/dm/suspended" 2>/dev/null)" = 1 ] || MISSING+=("lin is not suspended")
  verdict
}

# korvid must not wait for the suspended device (a probe would block until
# the resume); check.py holds the seconds against a limit.
do_05-dm-settle-suspended() {
  if [ "$MODE" != korvid ]; then
    note "no device manager to wait for"
    return 0
  fi
  settle 50
}
check_05-dm-settle-suspended() {
  [ "$MODE" = korvid ] || {
    verdict
    return
  }
  # The suspended device keeps its name links.
  lin_links
  verdict
}

do_06-dm-resume() { run dmsetup resume lin; }
check_06-dm-resume() {
  local node
  node=$(dm_node lin)
  CHECKED=$((CHECKED + 1))
  [ "$(cat "/sys/block/${node#/dev/}/dm/suspended" 2>/dev/null)" = 0 ] || MISSING+=("lin is still suspended")
  check_now_or_late lin_links_all
  verdict "$(cat "$ST/late" 2>/dev/null)"
}
lin_links_all() {
  lin_links
  lin_fs_links
}

# --- 07-10 LVM -----------------------------------------------------------------
lv_links() { # VG LV DMNAME
  local node uuid
  node=$(dm_node "$3")
  want "/dev/$1/$2" "$node"
  want "/dev/mapper/$3" "$node"
  want "/dev/disk/by-id/dm-name-$3" "$node"
  uuid=$(dm_uuid "$node")
  CHECKED=$((CHECKED + 1))
  case $uuid in
  LVM-*) want "/dev/disk/by-id/dm-uuid-$uuid" "$node" ;;
  *) MISSING+=("dm uuid of $3 is '$uuid', not LVM-...") ;;
  esac
}
lv_gone() { # VG LV DMNAME UUID
  gone "/dev/$1/$2"
  gone "/dev/mapper/$3"
  gone "/dev/disk/by-id/dm-name-$3"
  [ -z "$4" ] || gone "/dev/disk/by-id/dm-uuid-$4"
  no_dm "$3"
}

do_07-lv-create() {
  run pvcreate -y "$LOOP_B"
  run vgcreate vgt "$LOOP_B"
  run lvcreate -y -L 8M -n lvt vgt
}
lvt_links() { lv_links vgt lvt vgt-lvt; }
check_07-lv-create() {
  local node
  node=$(dm_node vgt-lvt) && state LVT_UUID "$(dm_uuid "$node")"
  check_now_or_late lvt_links
  verdict "$(cat "$ST/late" 2>/dev/null)"
}

do_08-lv-deactivate() { run lvchange -an vgt/lvt; }
lvt_gone() { lv_gone vgt lvt vgt-lvt "${LVT_UUID:-}"; }
check_08-lv-deactivate() {
  check_now_or_late lvt_gone
  verdict "$(cat "$ST/late" 2>/dev/null)"
}

do_09-lv-activate() { run lvchange -ay vgt/lvt; }
check_09-lv-activate() {
  check_now_or_late lvt_links
  verdict "$(cat "$ST/late" 2>/dev/null)"
}

do_10-lv-dash() { run lvcreate -y -L 8M -n lv-x vgt; }
lvx_links() { lv_links vgt lv-x vgt-lv--x; }
check_10-lv-dash() {
  local node
  node=$(dm_node vgt-lv--x) && state LVX_UUID "$(dm_uuid "$node")"
  check_now_or_late lvx_links
  verdict "$(cat "$ST/late" 2>/dev/null)"
}

# --- 11-12 LUKS ----------------------------------------------------------------
do_11-luks-format() {
  head -c 64 /dev/urandom >"$WORK/key"
  run cryptsetup luksFormat --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 -q \
    --key-file "$WORK/key" "$LOOP_E"
}
check_11-luks-format() {
  CHECKED=$((CHECKED + 1))
  cryptsetup isLuks "$LOOP_E" || MISSING+=("$LOOP_E is not LUKS")
  verdict "LUKS uuid $(cryptsetup luksUUID "$LOOP_E" 2>/dev/null)"
}

do_12-luks-open() { run cryptsetup open --key-file "$WORK/key" "$LOOP_E" cryptt; }
crypt_links() {
  local node uuid
  node=$(dm_node cryptt)
  want /dev/mapper/cryptt "$node"
  want /dev/disk/by-id/dm-name-cryptt "$node"
  uuid=$(dm_uuid "$node")
  CHECKED=$((CHECKED + 1))
  case $uuid in
  CRYPT-LUKS2-*) want "/dev/disk/by-id/dm-uuid-$uuid" "$node" ;;
  *) MISSING+=("dm uuid of cryptt is '$uuid', not CRYPT-LUKS2-...") ;;
  esac
}
check_12-luks-open() {
  local node
  node=$(dm_node cryptt) && state CRYPT_UUID "$(dm_uuid "$node")"
  check_now_or_late crypt_links
  verdict "$(cat "$ST/late" 2>/dev/null)"
}

# --- 13-14 md RAID1 --------------------------------------------------------------
do_13-md-create() {
  run mdadm --create /dev/md/mdt --level=1 --raid-devices=2 --metadata=1.2 --run "$LOOP_C" "$LOOP_D"
}
# The array's name and UUID as mdadm reports them (MD_NAME=host:name).
md_export() {
  local node
  node=$(md_node) || return 1
  mdadm --detail --export "$node" 2>/dev/null
}
md_links() {
  local node
  node=$(md_node)
  want /dev/md/mdt "$node"
  want "/dev/disk/by-id/md-name-${MD_NAME:-unknown}" "$node"
  want "/dev/disk/by-id/md-uuid-${MD_UUID:-unknown}" "$node"
}
check_13-md-create() {
  # mdadm does not wait for a device manager: settle first.
  [ "$MODE" = korvid ] && "$KORVIDCTL" settle --timeout 30 >/dev/null 2>&1
  local node
  node=$(md_node) || {
    CHECKED=1 MISSING=("no md array")
    verdict
    return
  }
  eval "$(md_export | grep -E '^MD_(NAME|UUID)=')"
  state MD_NAME "${MD_NAME:-}"
  state MD_UUID "${MD_UUID:-}"
  md_links
  verdict "$node name ${MD_NAME:-?} uuid ${MD_UUID:-?}"
}

do_14-md-mkfs() {
  local node
  node=$(md_node) || { note "no md array"; return 1; }
  run mkfs.ext4 -q -F -L mdfs "$node"
  state MDFS_UUID "$(fs_uuid "$node")"
  settle
}
md_fs_links() {
  local node
  node=$(md_node)
  want /dev/disk/by-label/mdfs "$node"
  want "/dev/disk/by-uuid/${MDFS_UUID:-unknown}" "$node"
}
check_14-md-mkfs() {
  md_fs_links
  verdict "fs uuid ${MDFS_UUID:-unknown}"
}

# --- 15 a libudev client (pyudev) reads what korvid recorded -------------------
do_15-pyudev() {
  local lin lvt lvx crypt md
  lin=$(dm_node lin) lvt=$(dm_node vgt-lvt) lvx=$(dm_node vgt-lv--x) crypt=$(dm_node cryptt) md=$(md_node)
  run /usr/bin/python3 "$HERE/pyudev-probe.py" "$R/pyudev-$MODE.json" \
    "${lin:-/dev/missing-lin}" DM_NAME=lin DM_UUID=TEST-LIN-UUID "ID_FS_UUID=${DMFS_UUID:-}" -- \
    "${lvt:-/dev/missing-vgt-lvt}" DM_NAME=vgt-lvt "DM_UUID=${LVT_UUID:-}" DM_VG_NAME=vgt DM_LV_NAME=lvt -- \
    "${lvx:-/dev/missing-vgt-lv--x}" DM_NAME=vgt-lv--x DM_VG_NAME=vgt DM_LV_NAME=lv-x -- \
    "${crypt:-/dev/missing-cryptt}" DM_NAME=cryptt "DM_UUID=${CRYPT_UUID:-}" -- \
    "${md:-/dev/missing-md}" MD_LEVEL=raid1 "MD_UUID=${MD_UUID:-}" "ID_FS_UUID=${MDFS_UUID:-}"
}
check_15-pyudev() {
  local summary
  if summary=$(/usr/bin/python3 "$HERE/pyudev-probe.py" --verdict "$R/pyudev-$MODE.json" 2>&1); then
    printf 'yes\t%s\n' "$summary"
  else
    printf 'no\t%s\n' "$summary"
  fi
}

# --- 16-19 removals --------------------------------------------------------------
do_16-dm-remove() { run dmsetup remove lin; }
lin_gone() {
  gone /dev/mapper/lin
  gone /dev/disk/by-id/dm-name-lin
  gone /dev/disk/by-id/dm-uuid-TEST-LIN-UUID
  gone /dev/disk/by-label/dmfs
  [ -z "${DMFS_UUID:-}" ] || gone "/dev/disk/by-uuid/$DMFS_UUID"
  no_dm lin
}
check_16-dm-remove() {
  check_now_or_late lin_gone
  verdict "$(cat "$ST/late" 2>/dev/null)"
}

do_17-lv-remove() {
  run lvremove -y vgt/lvt
  run lvremove -y vgt/lv-x
  run vgremove -y vgt
  run pvremove -y "$LOOP_B"
}
lvs_gone() {
  lv_gone vgt lvt vgt-lvt "${LVT_UUID:-}"
  lv_gone vgt lv-x vgt-lv--x "${LVX_UUID:-}"
  # Nothing may be left in the volume group's directory; an empty directory
  # is only noted.
  CHECKED=$((CHECKED + 1))
  if [ -d /dev/vgt ] && [ -n "$(ls -A /dev/vgt)" ]; then MISSING+=("/dev/vgt still has $(ls -A /dev/vgt | paste -sd ' ')"); fi
}
check_17-lv-remove() {
  check_now_or_late lvs_gone
  verdict "$([ -d /dev/vgt ] && echo "empty /dev/vgt left"); $(cat "$ST/late" 2>/dev/null)"
}

do_18-luks-close() { run cryptsetup close cryptt; }
crypt_gone() {
  gone /dev/mapper/cryptt
  gone /dev/disk/by-id/dm-name-cryptt
  [ -z "${CRYPT_UUID:-}" ] || gone "/dev/disk/by-id/dm-uuid-$CRYPT_UUID"
  no_dm cryptt
}
check_18-luks-close() {
  check_now_or_late crypt_gone
  verdict "$(cat "$ST/late" 2>/dev/null)"
}

do_19-md-stop() {
  local node
  node=$(md_node) || { note "no md array"; return 1; }
  run mdadm --stop "$node"
}
check_19-md-stop() {
  [ "$MODE" = korvid ] && "$KORVIDCTL" settle --timeout 30 >/dev/null 2>&1
  gone /dev/md/mdt
  gone "/dev/disk/by-id/md-name-${MD_NAME:-unknown}"
  gone "/dev/disk/by-id/md-uuid-${MD_UUID:-unknown}"
  gone /dev/disk/by-label/mdfs
  [ -z "${MDFS_UUID:-}" ] || gone "/dev/disk/by-uuid/$MDFS_UUID"
  verdict
}

# --- 20-21 what is left, and the clean-up ------------------------------------------
# Lists what the steps left behind; the runner counts the semaphores.
do_20-leftovers() {
  local dm md
  dm=$(DM_DISABLE_UDEV=1 dmsetup ls 2>&1 | grep -v '^No devices found' | awk '{print $1}' | paste -sd ' ')
  md=$(md_node | paste -sd ' ')
  [ -z "$dm" ] || note "dm devices left: $dm"
  [ -z "$md" ] || note "md arrays left: $md"
  ipcs -s >&2
  return 0
}
check_20-leftovers() {
  CHECKED=$((CHECKED + 1))
  ! DM_DISABLE_UDEV=1 dmsetup ls 2>/dev/null | grep -qv '^No devices found' || MISSING+=("dm devices left")
  CHECKED=$((CHECKED + 1))
  ! md_node >/dev/null || MISSING+=("md arrays left: $(md_node)")
  verdict
}

# Releases what a device manager did not complete, removes every device.
do_21-cleanup() {
  export DM_DISABLE_UDEV=1
  local before
  before=$(ipcs -s | awk 'tolower($1) ~ /^0x0d4d/ {n++} END {print n + 0}')
  note "semaphores before the clean-up: $before"
  [ "$before" -eq 0 ] || run dmsetup udevcomplete_all -y
  # A tool killed half-way may leave a device suspended.
  local name
  for name in $(dmsetup info -c --noheadings -o name,suspended --separator ' ' 2>/dev/null | awk '$2 == "Suspended" {print $1}'); do
    run dmsetup resume --noudevsync "$name" || true
  done
  if dmsetup ls 2>/dev/null | grep -qv '^No devices found'; then
    run dmsetup remove_all --force --noudevsync || true
  fi
  mdadm --stop --scan >&2 || true
  local d
  for d in /sys/block/md*; do [ -e "$d" ] && mdadm --stop "/dev/${d##*/}" >&2; done
  run losetup -D
  # What the clean-up itself may have started.
  [ "$(ipcs -s | awk 'tolower($1) ~ /^0x0d4d/ {n++} END {print n + 0}')" -eq 0 ] || run dmsetup udevcomplete_all -y
  rm -rf "$WORK"
}
check_21-cleanup() {
  CHECKED=$((CHECKED + 1))
  ! dmsetup ls 2>/dev/null | grep -qv '^No devices found' || MISSING+=("dm devices left: $(dmsetup ls | awk '{print $1}' | paste -sd ' ')")
  CHECKED=$((CHECKED + 1))
  [ -z "$(losetup -a)" ] || MISSING+=("loop devices still attached: $(losetup -a | cut -d: -f1 | paste -sd ' ')")
  verdict
}

case ${1:-} in
do)
  set -e
  "do_$STEP"
  ;;
check)
  "check_$STEP"
  ;;
*)
  echo "usage: steps.sh do|check STEP" >&2
  exit 2
  ;;
esac
