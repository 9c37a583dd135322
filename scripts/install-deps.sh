#!/usr/bin/env bash
# Installs the Debian packages korvid builds and tests with. Runs apt-get
# update only when a package is missing, so a machine that has everything
# stays offline.
set -euo pipefail

PACKAGES=(
  build-essential cmake make pkg-config
  libboost1.81-dev            # Asio with C++20 coroutines
  libspdlog-dev libfmt-dev    # log sinks and formatting
  libre2-dev                  # linear-time regular expressions for rules
  nlohmann-json3-dev          # IPC JSON
  libgtest-dev libgmock-dev   # unit and end-to-end tests
  libbenchmark-dev            # benchmarks
  valgrind                    # benchmarks: korvid's instructions per event (callgrind)
  dpkg-dev                    # CPack DEB generator (shlibdeps)
  clang-16 libclang-rt-16-dev libfuzzer-16-dev  # coverage-guided fuzzing (make fuzz)
  libblkid-dev                # blkid built-in: file system and partition probing
  libkmod-dev                 # kmod built-in: module aliases, blacklist, loading
  dosfstools                  # tests: vfat images for the persistent-name rules
  python3-pyudev              # tests: a real libudev client (the machine's libudev1) reads korvid's database
  util-linux e2fsprogs        # tests: lsblk as a libudev client, ext4 images; mkfs.ext4, tune2fs and wipefs on a watched loop device
  bindfs                      # tests: a FUSE mount whose server is stopped stands in for a disk or sysfs file that hangs
  systemd                     # tests: systemd-analyze verify checks the shipped units
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -o DPkg::Lock::Timeout=300
apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}"
