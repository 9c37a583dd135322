#!/bin/busybox sh
# /init of the storage guest's initramfs (scripts/storage-test.sh builds it):
# loads the 9p and overlay modules, mounts the host's root file system
# read-only under a tmpfs overlay and the results share, then hands over to
# tests/storage/guest.sh from the host's tree.
/bin/busybox --install -s /bin
export PATH=/bin

die() {
  echo "storage-guest: initramfs: $*"
  echo "storage-guest: initramfs: powering off"
  sync
  poweroff -f
  sleep 60
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

for module in $(cat /modules/order); do
  insmod "/modules/$module" || die "insmod $module failed"
done

# The virtio devices may appear a moment after their driver loads.
tries=0
until mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose hostroot /mnt/lower 2>/dev/null; do
  tries=$((tries + 1))
  [ $tries -lt 50 ] || die "cannot mount the host's root file system (9p tag hostroot)"
  sleep 0.2
done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 results /mnt/results ||
  die "cannot mount the results share (9p tag results)"

mount -t tmpfs -o mode=755,size=1g tmpfs /mnt/upper || die "cannot mount the overlay's tmpfs"
mkdir -p /mnt/upper/upper /mnt/upper/work
mount -t overlay overlay -o lowerdir=/mnt/lower,upperdir=/mnt/upper/upper,workdir=/mnt/upper/work /newroot ||
  die "cannot mount the overlay over the host's root file system"

[ -f /mnt/results/config.sh ] || die "no config.sh on the results share"
. /mnt/results/config.sh
[ -f "/newroot$SRC/tests/storage/guest.sh" ] || die "no $SRC/tests/storage/guest.sh in the host's tree"

mkdir -p /newroot/storage-results
mount --move /mnt/results /newroot/storage-results || die "cannot move the results share"
umount /proc /sys
umount /dev
echo "storage-guest: initramfs: switching to the host's root file system"
exec switch_root /newroot /bin/bash "$SRC/tests/storage/guest.sh"
