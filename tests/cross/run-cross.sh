#!/usr/bin/env bash
# The cross tier: builds the project for each ARCH with Debian's cross
# compiler (the dev preset's flags, warnings are errors), fetches Debian's
# kernel and the guest's programs for it (fetch-guest.sh), boots it on QEMU's
# virt machine under TCG and runs tests/cross/checks/*.sh inside: every case
# of every test program in a process of its own, and the tool on the PL011.
#
# Usage: tests/cross/run-cross.sh [ARCH...]     (default: arm64 armhf)
# Builds in build/cross/ARCH (the guest's files cached in its guest/).
# Environment: TIER_TIMEOUT (s, one guest run, default 1800), TIER_SMP
# (vCPUs, default: the host's cores, at most 4), TIER_JOBS (cases at once in
# the guest, default TIER_SMP + 1), CROSS_BUILD_JOBS (default 8),
# TIER_VERBOSE=1, TIER_KEEP=1, TIER_CHECKS (a pattern of check names),
# TIER_CASES (a gtest filter, default all).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
[ $# -gt 0 ] || set -- arm64 armhf
if [ $# -gt 1 ]; then
  rc=0
  for arch in "$@"; do "$0" "$arch" || rc=1; done
  exit $rc
fi
arch=$1
case "$arch" in
arm64) triplet=aarch64-linux-gnu qemu=qemu-system-aarch64 ;;
armhf) triplet=arm-linux-gnueabihf qemu=qemu-system-arm ;;
*) echo "cross: no architecture '$arch' (arm64 or armhf)" >&2; exit 2 ;;
esac
for cmd in "$triplet-g++" "$qemu" cpio depmod dpkg-deb apt-get; do
  command -v "$cmd" >/dev/null || { echo "cross: $cmd is missing (apt-get install g++-$triplet qemu-system-arm cpio kmod)" >&2; exit 2; }
done

build=$src/build/cross/$arch
echo "== cross $arch: build ($triplet)"
[ -f "$build/CMakeCache.txt" ] ||
  cmake --preset dev -B "$build" --toolchain "$src/cmake/toolchains/$triplet.cmake" -DCOMPORT_WERROR=ON >/dev/null
cmake --build "$build" -j"${CROSS_BUILD_JOBS:-8}" >"$build/build.log" 2>&1 ||
  { tail -n 60 "$build/build.log"; echo "cross: the $arch build failed ($build/build.log)" >&2; exit 1; }
"$here/fetch-guest.sh" "$arch" "$build/guest"

kernel=$(ls "$build"/guest/kernel/boot/vmlinuz-* | head -n 1)
kver=${kernel##*/vmlinuz-}
moddir=$build/guest/kernel/lib/modules/$kver
[ -f "$moddir/modules.dep" ] || depmod -b "$build/guest/kernel" "$kver"

. "$src/tests/qemu/guest.sh"
guest_work "cross-$arch"
root=$work/root
mkdir -p "$root"

# The packages' files, less what no test reads (documentation, locales,
# perl's and python's own test suites, iconv's tables).
tar -C "$build/guest/root" -cf - \
  --exclude=./usr/share/doc --exclude=./usr/share/man --exclude=./usr/share/info \
  --exclude=./usr/share/locale --exclude=./usr/share/perl --exclude='./usr/lib/*/perl' \
  --exclude='./usr/lib/*/perl-base' --exclude='./usr/lib/*/gconv' --exclude='./usr/lib/python3*/test' . |
  tar -C "$root" -xf -
smp=${TIER_SMP:-$(nproc)}
[ "$smp" -le 4 ] || smp=4
export TIER_SMP=$smp TIER_TIMEOUT=${TIER_TIMEOUT:-1800} TIER_CHECK_TIMEOUT=${TIER_CHECK_TIMEOUT:-1500}
guest_tier_files "$root" "$here" virtio_pci virtio_console
ln -sf ../bin/busybox "$root/sbin/modprobe"
printf 'root:x:0:0:root:/tmp:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$root/etc/passwd"
printf 'root:x:0:\ndialout:x:20:\nnogroup:x:65534:\n' >"$root/etc/group"
printf '127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
mkdir -p "$root/run/lock" "$root/var/lock"
guest_modules "$root" "$moddir" "$kver" virtio_pci virtio_console dummy

# Every program and library of the build, at its path; the sources beside
# them (some tests read the documents and scripts of the source tree).
prune=(\( -name CMakeFiles -o -path "$build/guest" -o -path "$build/googletest" \) -prune -o)
mapfile -t progs < <(find "$build" "${prune[@]}" -type f -perm -u+x ! -name '*.so*' -print | while read -r f; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] && echo "$f"; done)
guest_programs "$root" "${progs[@]}"
find "$build" "${prune[@]}" -name '*.so*' \( -type f -o -type l \) -print | while read -r f; do
  mkdir -p "$root$(dirname "$f")" && cp -P "$f" "$root$f"; done
(cd "$src" && git ls-files -z | tar --null -T - -cf -) | (mkdir -p "$root$src" && tar -C "$root$src" -xf -)
{
  echo "TIER_JOBS=${TIER_JOBS:-$((smp + 1))}"
  echo "TIER_BUILD=$build"
  echo "TIER_CASES='${TIER_CASES:-*}'"
} >>"$root/tier/tier.env"

guest_pack "$root" "$work/initramfs.gz"
echo "# initramfs $(du -k "$work/initramfs.gz" | cut -f1) KiB: ${#progs[@]} programs of the build, $guest_module_count modules"

guest_run "$here/host/cross_host.py" "$work" "$arch" "$kernel" "$work/initramfs.gz"
