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

. "$here/../qemu/guest.sh"
guest_work realdrivers
root=$work/root

# busybox, and modprobe where the kernel's module loader looks for it.
guest_tier_files "$root" "$here" virtio_pci virtio_console
cp "$(command -v busybox)" "$root/bin/busybox"
ln -s ../bin/busybox "$root/sbin/modprobe"

guest_modules "$root" "$moddir" "$kver" virtio_pci virtio_console usb-common usbcore xhci-hcd xhci-pci \
  usbserial ftdi_sio libcomposite dummy_hcd u_serial usb_f_serial usb_f_acm g_serial cdc-acm

# Programs, with their shared libraries (from ldd).
progs=("$tool")
for g in "${gtests[@]}"; do [ -x "$build/$g" ] && progs+=("$build/$g"); done
if [ -d "$build/tests/realdrivers" ]; then
  while IFS= read -r -d '' p; do progs+=("$p"); done < <(find "$build/tests/realdrivers" -name CMakeFiles -prune -o -type f -perm -u+x ! -name '*.so*' -print0)
fi
guest_programs "$root" "${progs[@]}"
declare -A libs=()
for p in "${progs[@]}"; do
  while read -r lib; do libs[$lib]=1; done < <(ldd "$p" | grep -oE '(/[^ ]+)' | grep -v '^/.*:$' || true)
done
for lib in "${!libs[@]}"; do
  [ -e "$lib" ] || continue
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done

guest_pack "$root" "$work/initramfs.gz"
echo "# initramfs $(du -k "$work/initramfs.gz" | cut -f1) KiB: ${#progs[@]} programs, ${#libs[@]} libraries, $guest_module_count modules"

# The guest run, bounded by TIER_TIMEOUT on the host's side; QEMU is ended
# by its pid on every way out.
guest_run "$here/host/tier_host.py" "$work" "$kernel" "$work/initramfs.gz"
