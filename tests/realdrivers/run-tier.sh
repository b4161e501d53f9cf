#!/usr/bin/env bash
# The real-driver tier: boots Debian's kernel in QEMU with a 16550A UART
# (ttyS1), an FTDI adapter (ttyUSB0) and a CDC-ACM gadget (ttyACM0/ttyGS0),
# runs tests/realdrivers/checks/*.sh inside it against BUILD_DIR's tool and
# test programs, and prints one line per check and a closing count.
#
# Usage: tests/realdrivers/run-tier.sh BUILD_DIR
# Environment: TIER_TIMEOUT (s, whole guest run, default 300), TIER_ACCEL
# (auto, kvm, tcg), TIER_VERBOSE=1 (guest console to stderr), TIER_KEEP=1
# (keep the work folder), TIER_KERNEL (a vmlinuz; default: the newest
# /boot/vmlinuz-* whose modules are installed), TIER_CHECKS (a pattern of
# check names, default all).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
tool=$build/tools/comport
[ -x "$tool" ] || { echo "realdrivers: no $tool (build BUILD_DIR first)" >&2; exit 2; }
# The guest mounts fresh file systems on these, which would hide the programs copied there.
case "$(realpath "$build")/" in /dev/* | /proc/* | /sys/*) echo "realdrivers: BUILD_DIR $build is under a folder the guest mounts over; build outside /dev, /proc and /sys" >&2; exit 2 ;; esac

# Gtest programs with cases on a real device (run in the guest by
# checks/50-class-tests.sh), as paths under BUILD_DIR.
gtests=(tests/comport_tests)

for cmd in qemu-system-x86_64 busybox cpio depmod ldd; do
  command -v "$cmd" >/dev/null || { echo "realdrivers: $cmd is missing (apt-get install qemu-system-x86 busybox-static cpio kmod)" >&2; exit 2; }
done

# The kernel: the given one, else the newest with its modules.
kernel=${TIER_KERNEL:-}
if [ -z "$kernel" ]; then
  for k in $(ls /boot/vmlinuz-* 2>/dev/null | sort -V -r); do
    if [ -f "/lib/modules/${k#/boot/vmlinuz-}/modules.dep" ]; then kernel=$k; break; fi
  done
fi
[ -n "$kernel" ] && [ -r "$kernel" ] || { echo "realdrivers: no readable kernel with modules in /boot (apt-get install linux-image-amd64)" >&2; exit 2; }
kver=${kernel##*/vmlinuz-}
moddir=/lib/modules/$kver
[ -f "$moddir/modules.dep" ] || { echo "realdrivers: no $moddir/modules.dep for $kernel" >&2; exit 2; }

work=$(mktemp -d /tmp/realdrivers.XXXXXX)
qemu_pid=
host_pid=
cleanup() {
  local rc=$?
  for pid in $host_pid; do kill "$pid" 2>/dev/null || true; done
  [ -f "$work/qemu.pid" ] && qemu_pid=$(cat "$work/qemu.pid")
  if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then kill -9 "$qemu_pid" 2>/dev/null || true; fi
  if [ "${TIER_KEEP:-0}" = 1 ] || [ $rc -ne 0 ]; then
    echo "# work folder kept: $work" >&2
  else
    rm -rf "$work"
  fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

root=$work/root
mkdir -p "$root"/{bin,sbin,tier/bin,tier/checks,lib/modules/$kver,proc,sys,dev,tmp}

# busybox, and modprobe where the kernel's module loader looks for it.
cp "$(command -v busybox)" "$root/bin/busybox"
ln -s ../bin/busybox "$root/sbin/modprobe"

# Modules and everything modules.dep says they need.
modules=(virtio_pci virtio_console usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio
  libcomposite dummy_hcd u_serial usb_f_serial usb_f_acm g_serial cdc-acm)
declare -A wanted=()
for m in "${modules[@]}"; do
  alt=${m//-/_}
  line=$(grep -E "(^|/)(${m}|${alt}|${m//_/-})\.ko(\.[a-z]+)?:" "$moddir/modules.dep" || true)
  [ -n "$line" ] || { grep -qE "/(${m}|${alt})\.ko" "$moddir/modules.builtin" 2>/dev/null && continue
    echo "realdrivers: module $m not in $moddir/modules.dep" >&2; exit 2; }
  for f in ${line/:/}; do wanted[$f]=1; done
done
for f in "${!wanted[@]}"; do
  mkdir -p "$root/lib/modules/$kver/$(dirname "$f")"
  cp "$moddir/$f" "$root/lib/modules/$kver/$f"
done
cp "$moddir"/modules.{order,builtin,builtin.modinfo} "$root/lib/modules/$kver/" 2>/dev/null || true
depmod -b "$root" "$kver"

# Programs, each at its own path (so that run paths and built-in paths of
# the build still hold), linked from /tier/bin, with their shared libraries.
progs=("$tool")
for g in "${gtests[@]}"; do [ -x "$build/$g" ] && progs+=("$build/$g"); done
if [ -d "$build/tests/realdrivers" ]; then
  while IFS= read -r -d '' p; do progs+=("$p"); done < <(find "$build/tests/realdrivers" -name CMakeFiles -prune -o -type f -perm -u+x ! -name '*.so*' -print0)
fi
declare -A libs=()
for p in "${progs[@]}"; do
  mkdir -p "$root$(dirname "$p")"
  cp "$p" "$root$p"
  ln -sf "$p" "$root/tier/bin/$(basename "$p")"
  while read -r lib; do libs[$lib]=1; done < <(ldd "$p" | grep -oE '(/[^ ]+)' | grep -v '^/.*:$' || true)
done
for lib in "${!libs[@]}"; do
  [ -e "$lib" ] || continue
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done

cp "$here/guest/init" "$root/init"
cp "$here/guest/lib.sh" "$root/tier/lib.sh"
for c in "$here"/checks/*.sh; do
  [ -e "$c" ] || continue
  case "${c##*/}" in ${TIER_CHECKS:-*}) cp "$c" "$root/tier/checks/" ;; esac
done
chmod +x "$root/init"

(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$work/initramfs.gz"
echo "# initramfs $(du -k "$work/initramfs.gz" | cut -f1) KiB: ${#progs[@]} programs, ${#libs[@]} libraries, ${#wanted[@]} modules"

# The guest run, bounded by TIER_TIMEOUT on the host's side; QEMU is ended
# by its pid on every way out.
/usr/bin/python3 "$here/host/tier_host.py" "$work" "$kernel" "$work/initramfs.gz" &
host_pid=$!
set +e
wait "$host_pid"
rc=$?
set -e
host_pid=
exit $rc
