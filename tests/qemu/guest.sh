# Shell functions of the QEMU guest tiers (tests/realdrivers, tests/cross),
# sourced by their run scripts (bash, set -euo pipefail):
#
#   guest_work NAME                 make $work (/tmp/NAME.XXXXXX); on every way
#                                   out the host side and QEMU are ended by pid,
#                                   and $work removed unless kept or failed
#   guest_modules ROOT MODDIR KVER MODULE...
#                                   the modules and what modules.dep says they
#                                   need, into ROOT; built-in ones are skipped
#   guest_programs ROOT PROGRAM...  each program at its own path in ROOT (run
#                                   paths and built-in paths of the build still
#                                   hold), linked from /tier/bin
#   guest_tier_files ROOT TIER_DIR VIRTIO_MODULE...
#                                   the guest's init and lib.sh (shared part,
#                                   then TIER_DIR/guest/lib.sh), the tier's
#                                   guest/devices.sh, the checks matching
#                                   TIER_CHECKS, and /tier/tier.env
#   guest_pack ROOT OUT             ROOT as a gzip'd newc cpio
#   guest_run HOST_SCRIPT ARGS...   run the tier's host side; its exit status
#
# Environment: TIER_KEEP=1 keeps $work, TIER_CHECKS a pattern of check names.

guest_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=
guest_host_pid=

guest_cleanup() {
  local rc=$? qemu_pid=
  [ -n "$guest_host_pid" ] && kill "$guest_host_pid" 2>/dev/null || true
  [ -f "$work/qemu.pid" ] && qemu_pid=$(cat "$work/qemu.pid")
  if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then kill -9 "$qemu_pid" 2>/dev/null || true; fi
  if [ "${TIER_KEEP:-0}" = 1 ] || [ $rc -ne 0 ]; then
    echo "# work folder kept: $work" >&2
  else
    rm -rf "$work"
  fi
  exit $rc
}

guest_work() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  trap guest_cleanup EXIT
  trap 'exit 130' INT TERM
}

guest_modules() {
  local root=$1 moddir=$2 kver=$3 m alt line f
  shift 3
  local -A wanted=()
  for m in "$@"; do
    alt=${m//-/_}
    line=$(grep -E "(^|/)(${m}|${alt}|${m//_/-})\.ko(\.[a-z]+)?:" "$moddir/modules.dep" || true)
    if [ -z "$line" ]; then
      grep -qE "/(${m}|${alt}|${m//_/-})\.ko" "$moddir/modules.builtin" 2>/dev/null && continue
      echo "guest: module $m not in $moddir/modules.dep" >&2
      return 2
    fi
    for f in ${line/:/}; do wanted[$f]=1; done
  done
  mkdir -p "$root/lib/modules/$kver"
  for f in "${!wanted[@]}"; do
    mkdir -p "$root/lib/modules/$kver/$(dirname "$f")"
    cp "$moddir/$f" "$root/lib/modules/$kver/$f"
  done
  cp "$moddir"/modules.{order,builtin,builtin.modinfo} "$root/lib/modules/$kver/" 2>/dev/null || true
  depmod -b "$root" "$kver"
  guest_module_count=${#wanted[@]}
}

guest_programs() {
  local root=$1 p
  shift
  mkdir -p "$root/tier/bin"
  for p in "$@"; do
    mkdir -p "$root$(dirname "$p")"
    cp "$p" "$root$p"
    ln -sf "$p" "$root/tier/bin/$(basename "$p")"
  done
}

guest_tier_files() {
  local root=$1 tier=$2 c
  shift 2
  mkdir -p "$root"/{bin,sbin,proc,sys,dev,tmp,run,tier/checks}
  cp "$guest_lib_dir/guest/init" "$root/init"
  chmod +x "$root/init"
  cat "$guest_lib_dir/guest/lib.sh" "$tier/guest/lib.sh" >"$root/tier/lib.sh"
  [ -f "$tier/guest/devices.sh" ] && cp "$tier/guest/devices.sh" "$root/tier/devices.sh"
  for c in "$tier"/checks/*.sh; do
    [ -e "$c" ] || continue
    case "${c##*/}" in ${TIER_CHECKS:-*}) cp "$c" "$root/tier/checks/" ;; esac
  done
  {
    echo "TIER_VIRTIO_MODULES='$*'"
    [ -n "${TIER_CHECK_TIMEOUT:-}" ] && echo "TIER_CHECK_TIMEOUT=$TIER_CHECK_TIMEOUT"
    true
  } >"$root/tier/tier.env"
}

guest_pack() {
  (cd "$1" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$2"
}

guest_run() {
  local rc
  /usr/bin/python3 "$@" &
  guest_host_pid=$!
  set +e
  wait "$guest_host_pid"
  rc=$?
  set -e
  guest_host_pid=
  return $rc
}
