#!/usr/bin/env bash
# The storage tools with korvid: device-mapper (dmsetup), LVM, LUKS
# (cryptsetup) and md RAID1 (mdadm) need kernel drivers that this machine's
# kernel may not have, so this boots Debian's kernel in qemu (software
# emulation), with this machine's root file system mounted read-only over 9p
# under a tmpfs overlay, and runs tests/storage/guest.sh there: every step
# once without a device manager (the baseline) and once with korvid from
# BUILD_DIR. The results, the guest's console and korvid's log land in
# BUILD_DIR/storage-results/; tests/storage/check.py prints the table and
# checks korvid's results.
#
# Usage: scripts/storage-test.sh [BUILD_DIR]
#
# Exit status: 0 when every check passed, or when qemu, the storage tools or
# the kernel cannot be installed or downloaded (a SKIP line says so); 1 when
# a check failed or the guest did not finish.
#
# Environment:
#   STORAGE_STEP_TIMEOUT  seconds one step may take in the guest (default 60)
#   STORAGE_BOOT_TIMEOUT  seconds the whole guest run may take (default 1200)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
SRC=$(cd "$(dirname "$0")/.." && pwd)
STEP_TIMEOUT=${STORAGE_STEP_TIMEOUT:-60}
BOOT_TIMEOUT=${STORAGE_BOOT_TIMEOUT:-1200}
KORVID=$BUILD/daemon/korvid
KORVIDCTL=$BUILD/tools/korvidctl/korvidctl
CACHE=$BUILD/storage-guest          # kernel and busybox, kept between runs
RESULTS=$BUILD/storage-results      # this run's results, replaced each run
SHARE=$CACHE/share                  # the guest's writable 9p share

say() { echo "storage-test: $*"; }
skip() {
  say "SKIP: $*"
  exit 0
}
fail() {
  say "FAIL: $*" >&2
  exit 1
}

for bin in "$KORVID" "$KORVIDCTL"; do
  [ -x "$bin" ] || fail "$bin is not built"
done
case $STEP_TIMEOUT in '' | *[!0-9]*) fail "STORAGE_STEP_TIMEOUT must be a number of seconds" ;; esac
case $BOOT_TIMEOUT in '' | *[!0-9]*) fail "STORAGE_BOOT_TIMEOUT must be a number of seconds" ;; esac

# --- Host packages -----------------------------------------------------------
# qemu runs the guest; the guest runs the storage tools from this machine's
# root file system, so they are installed here (nothing of them runs here).
HOST_PACKAGES=(
  qemu-system-x86   # the guest (TCG: no KVM needed)
  lvm2 dmsetup      # device-mapper and LVM
  cryptsetup-bin    # LUKS
  mdadm             # md RAID
  python3-pyudev    # a libudev client reading korvid's database
  kmod              # depmod for the unpacked kernel; modprobe in the guest
  cpio              # the initramfs
  e2fsprogs util-linux
)

POLICY=/usr/sbin/policy-rc.d
MADE_POLICY=0
QEMU_PID=
TAIL_PID=
cleanup() {
  if [ "$MADE_POLICY" = 1 ]; then rm -f "$POLICY"; fi
  if [ -n "$TAIL_PID" ]; then kill "$TAIL_PID" 2>/dev/null || true; fi
  if [ -n "$QEMU_PID" ]; then kill "$QEMU_PID" 2>/dev/null || true; fi
}
trap cleanup EXIT

apt_lists_present() { compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; }
apt_update() { apt-get update -o DPkg::Lock::Timeout=300 >/dev/null 2>&1; }

installed_packages() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2>/dev/null | awk '$1 == "ii" {print $2}' | sort; }

# Processes that run a program of the given packages (one package a line on
# standard input): a maintainer script must not have started any daemon.
processes_of_packages() {
  local files pid exe
  # Merged /usr: dpkg may list /sbin/x where the process runs /usr/sbin/x.
  files=$(xargs -r dpkg -L 2>/dev/null | sed -E 's#^/(s?bin|lib[^/]*)/#/usr/\1/#' | sort -u)
  for pid in /proc/[0-9]*; do
    exe=$(readlink "$pid/exe" 2>/dev/null) || continue
    if grep -qxF "$exe" <<<"$files"; then echo "${pid#/proc/} $exe"; fi
  done
}

install_host_packages() {
  local missing=() p
  for p in "${HOST_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || skip "missing packages (${missing[*]}) and not root to install them"
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_lists_present || apt_update || skip "apt-get update failed (no network?); cannot install ${missing[*]}"
  # mdadm pulls in a package with a device manager of its own: no
  # maintainer script may start a service (invoke-rc.d asks policy-rc.d).
  if [ ! -e "$POLICY" ]; then
    printf '#!/bin/sh\n# temporary, from korvid scripts/storage-test.sh: start no services\nexit 101\n' >"$POLICY"
    chmod 755 "$POLICY"
    MADE_POLICY=1
  fi
  local before rc=0
  before=$(installed_packages)
  apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}" || rc=$?
  if [ $rc -ne 0 ]; then
    # Lists that are out of date name files the mirror no longer has.
    apt_update && apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}" && rc=0
  fi
  if [ "$MADE_POLICY" = 1 ]; then
    rm -f "$POLICY"
    MADE_POLICY=0
  fi
  [ $rc -eq 0 ] || skip "could not install ${missing[*]} (no network?)"
  local running
  running=$(comm -13 <(echo "$before") <(installed_packages) | processes_of_packages)
  if [ -n "$running" ]; then
    fail "installing the packages started processes that must not run on this machine:
$running"
  fi
}

# --- Kernel and busybox ------------------------------------------------------
# Debian's current kernel image and busybox-static, downloaded (not
# installed) and unpacked into $CACHE/<kernel package>/root.
KPKG='' KVER='' KROOT=''
fetch_guest_system() {
  KPKG=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ {print $2; exit}')
  if [ -z "$KPKG" ]; then
    apt_update || true
    KPKG=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ {print $2; exit}')
  fi
  [ -n "$KPKG" ] || skip "no Debian kernel package known to apt (apt-cache depends linux-image-amd64)"
  KVER=${KPKG#linux-image-}
  KROOT=$CACHE/$KPKG/root
  [ -e "$CACHE/$KPKG/complete" ] && return 0

  say "downloading $KPKG and busybox-static"
  local tmp=$CACHE/$KPKG.partial
  rm -rf "${tmp:?}" "${CACHE:?}/${KPKG:?}"
  mkdir -p "$tmp/debs" "$tmp/root"
  chmod 777 "$tmp/debs" # apt downloads as its own unprivileged user
  if ! (cd "$tmp/debs" && apt-get download "$KPKG" busybox-static >/dev/null 2>&1); then
    apt_update || true
    (cd "$tmp/debs" && apt-get download "$KPKG" busybox-static >/dev/null 2>&1) ||
      skip "could not download $KPKG and busybox-static (no network?)"
  fi
  local deb
  for deb in "$tmp"/debs/*.deb; do dpkg-deb -x "$deb" "$tmp/root"; done
  rm -rf "$tmp/debs"
  # Merged /usr: the modules may be unpacked under lib/ or usr/lib/.
  [ -d "$tmp/root/lib/modules/$KVER" ] || { [ -d "$tmp/root/usr/lib/modules/$KVER" ] && ln -s usr/lib "$tmp/root/lib"; }
  [ -f "$tmp/root/boot/vmlinuz-$KVER" ] || fail "$KPKG has no boot/vmlinuz-$KVER"
  [ -x "$tmp/root/bin/busybox" ] || fail "busybox-static has no bin/busybox"
  depmod -b "$tmp/root" "$KVER"
  # Older kernel packages of earlier runs are not needed any more.
  find "$CACHE" -mindepth 1 -maxdepth 1 -name 'linux-image-*' ! -name "$KPKG.partial" -exec rm -rf {} +
  mv "$tmp" "$CACHE/$KPKG"
  touch "$CACHE/$KPKG/complete"
}

# The modules the initramfs needs for the 9p root, dependencies first.
module_files_in_order() {
  local moddir=$KROOT/lib/modules/$KVER
  declare -A path_of=() done_=()
  local line key name
  while IFS= read -r line; do
    key=${line%%:*}
    name=$(basename "$key")
    name=${name%%.ko*}
    path_of[${name//-/_}]=$line
  done <"$moddir/modules.dep"
  visit() {
    local m=${1//-/_} entry dep depname
    [ -n "${done_[$m]:-}" ] && return 0
    done_[$m]=1
    entry=${path_of[$m]:-}
    if [ -z "$entry" ]; then
      grep -q "/${m}.ko" "$moddir/modules.builtin" 2>/dev/null ||
        grep -q "/${m//_/-}.ko" "$moddir/modules.builtin" 2>/dev/null ||
        fail "kernel module $m is neither a module nor built in"
      return 0
    fi
    for dep in ${entry#*:}; do
      depname=$(basename "$dep")
      visit "${depname%%.ko*}"
    done
    echo "${entry%%:*}"
  }
  local m
  for m in virtio_pci 9pnet_virtio 9p overlay; do visit "$m"; done
}

build_initramfs() {
  local dir=$CACHE/initramfs moddir=$KROOT/lib/modules/$KVER f
  rm -rf "$dir"
  mkdir -p "$dir"/{bin,dev,proc,sys,modules,newroot,mnt/lower,mnt/upper,mnt/results}
  cp "$KROOT/bin/busybox" "$dir/bin/busybox"
  cp "$SRC/tests/storage/initramfs-init.sh" "$dir/init"
  chmod 755 "$dir/init"
  : >"$dir/modules/order"
  local files
  files=$(module_files_in_order) || exit 1
  for f in $files; do
    case $f in
    *.ko) cp "$moddir/$f" "$dir/modules/" ;;
    *.ko.xz) xz -dc "$moddir/$f" >"$dir/modules/$(basename "${f%.xz}")" ;;
    *.ko.zst) zstd -qdc "$moddir/$f" >"$dir/modules/$(basename "${f%.zst}")" ;;
    *.ko.gz) gzip -dc "$moddir/$f" >"$dir/modules/$(basename "${f%.gz}")" ;;
    *) fail "unknown module file $f" ;;
    esac
    basename "${f%.ko*}.ko" >>"$dir/modules/order"
  done
  (cd "$dir" && find . | cpio -o -H newc --quiet | gzip -1) >"$CACHE/initramfs.img"
}

# --- Run ---------------------------------------------------------------------
install_host_packages
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is missing"
mkdir -p "$CACHE"
fetch_guest_system
build_initramfs

rm -rf "$SHARE" "$RESULTS"
mkdir -p "$SHARE" "$RESULTS"
# The daemon, korvidctl and the rules as they are now: a rebuild or an edit
# while the guest runs does not reach it.
SNAPSHOT=$CACHE/snapshot
rm -rf "$SNAPSHOT"
mkdir -p "$SNAPSHOT"
cp "$KORVID" "$KORVIDCTL" "$SNAPSHOT/"
cp -r "$SRC/rules" "$SNAPSHOT/rules"
{
  echo "korvid: $KORVID ($(date -u -r "$KORVID" +%FT%TZ))"
  echo "source: $(git -C "$SRC" rev-parse HEAD 2>/dev/null || echo unknown)$(
    [ -n "$(git -C "$SRC" status --porcelain -- rules daemon libs tools 2>/dev/null)" ] && echo " with uncommitted changes")"
} >"$SHARE/tested.txt"
# The guest sees this machine's root file system at the same paths.
cat >"$SHARE/config.sh" <<EOF
SRC='$SRC'
KORVID='$SNAPSHOT/korvid'
KORVIDCTL='$SNAPSHOT/korvidctl'
RULES='$SNAPSHOT/rules'
KVER='$KVER'
KROOT='$KROOT'
STEP_TIMEOUT='$STEP_TIMEOUT'
EOF

CONSOLE=$RESULTS/console.log
say "booting $KPKG in qemu (software emulation; step timeout ${STEP_TIMEOUT}s, whole run at most ${BOOT_TIMEOUT}s)"
start=$(date +%s)
qemu_rc=0
timeout -k 10 "$BOOT_TIMEOUT" qemu-system-x86_64 \
  -accel tcg,thread=multi -cpu max -smp 2 -m 4096 \
  -nographic -no-reboot -nic none \
  -kernel "$KROOT/boot/vmlinuz-$KVER" -initrd "$CACHE/initramfs.img" \
  -append "console=ttyS0 panic=1 loglevel=4 mitigations=off" \
  -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
  -fsdev "local,id=results,path=$SHARE,security_model=none" \
  -device virtio-9p-pci,fsdev=results,mount_tag=results \
  </dev/null >"$CONSOLE" 2>&1 &
QEMU_PID=$!
# The guest's progress lines, while it runs; tail ends with qemu.
tail -n +1 -F --pid="$QEMU_PID" "$CONSOLE" 2>/dev/null | grep --line-buffered '^storage-guest:' &
TAIL_PID=$!
wait "$QEMU_PID" || qemu_rc=$?
QEMU_PID=
wait "$TAIL_PID" 2>/dev/null || true
TAIL_PID=
say "the guest ran $(($(date +%s) - start)) s"

# Everything the guest wrote, next to the console log.
cp -a "$SHARE"/. "$RESULTS"/
rm -f "$RESULTS/config.sh"

if [ $qemu_rc -eq 124 ] || [ $qemu_rc -eq 137 ]; then
  tail -n 40 "$CONSOLE" >&2 || true
  fail "the guest did not finish within ${BOOT_TIMEOUT}s and was killed; console log: $CONSOLE"
fi
if [ ! -f "$RESULTS/done" ]; then
  tail -n 40 "$CONSOLE" >&2 || true
  fail "the guest stopped before finishing (qemu status $qemu_rc); console log: $CONSOLE"
fi
/usr/bin/python3 "$SRC/tests/storage/check.py" "$RESULTS"
