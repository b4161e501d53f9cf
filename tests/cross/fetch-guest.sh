#!/usr/bin/env bash
# Fetches what the cross tier's guest of ARCH runs on, from Debian's archive
# and without installing anything: the kernel, and the programs of the
# guest's root (busybox, the C and C++ run-time libraries, the test peers)
# with every package they depend on. Both are kept in DEST and fetched again
# only when the archive has newer packages.
#
# Usage: tests/cross/fetch-guest.sh ARCH DEST      (ARCH: arm64 or armhf)
# Leaves DEST/kernel/boot/vmlinuz-*, DEST/kernel/lib/modules/VERSION and
# DEST/root/ (the packages unpacked, as on an installed system).
# Needs the architecture in apt's lists: as root it adds it (dpkg
# --add-architecture ARCH; apt-get update) when it is missing.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 arm64|armhf DEST" >&2; exit 2; }
arch=$1
mkdir -p "$2"
dest=$(cd "$2" && pwd)

case "$arch" in
arm64) kernel_package=linux-image-arm64 ;;
armhf) kernel_package=linux-image-armmp-lpae ;; # LPAE: more than 3 GiB, and -cpu max
*) echo "fetch-guest: no guest for architecture '$arch' (arm64 or armhf)" >&2; exit 2 ;;
esac
# The guest's programs; apt adds what they depend on.
packages=(busybox-static libc6 libstdc++6 libgcc-s1 socat ser2net picocom lrzsz python3 python3-serial binutils)

if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  if [ "$(id -u)" = 0 ]; then
    dpkg --add-architecture "$arch"
    apt-get -q update >/dev/null
  else
    echo "fetch-guest: apt has no $arch lists: as root, dpkg --add-architecture $arch && apt-get update" >&2
    exit 2
  fi
fi

# apt for ARCH alone, with nothing installed: it resolves the whole closure.
mkdir -p "$dest/debs/partial" "$dest/apt"
: >"$dest/apt/status"
apt_arch=(-q -o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
  -o "Dir::State::status=$dest/apt/status" -o "Dir::Cache::archives=$dest/debs"
  -o Debug::NoLocking=1 -o APT::Sandbox::User=root)

# The kernel: the versioned package the meta-package depends on.
versioned=$(apt-cache "${apt_arch[@]}" depends "$kernel_package" | awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
[ -n "$versioned" ] || { echo "fetch-guest: $kernel_package:$arch names no kernel (apt-get update?)" >&2; exit 2; }
kernel_deb=$(apt-get "${apt_arch[@]}" download --print-uris "$versioned" | awk '{ print $2 }')
if [ ! -f "$dest/debs/$kernel_deb" ]; then
  echo "# fetching $versioned ($arch)"
  (cd "$dest/debs" && apt-get "${apt_arch[@]}" download "$versioned" >/dev/null)
fi
if [ "$(cat "$dest/kernel.from" 2>/dev/null)" != "$kernel_deb" ]; then
  rm -rf "$dest/kernel"
  dpkg-deb -x "$dest/debs/$kernel_deb" "$dest/kernel"
  echo "$kernel_deb" >"$dest/kernel.from"
fi

# The root: every package of the closure, unpacked once per set of files.
apt-get "${apt_arch[@]}" --no-install-recommends --download-only -y install "${packages[@]}" >"$dest/apt/download.log" ||
  { cat "$dest/apt/download.log" >&2; exit 1; }
# The closure's files, from apt's plan for an empty system (an epoch's
# colon is %3a in a file name).
closure=$(apt-get "${apt_arch[@]}" --no-install-recommends -s install "${packages[@]}" |
  awk '$1 == "Inst" { v = substr($3, 2); sub(/:/, "%3a", v); print $2 "_" v }' | sort)
closure=$(for p in $closure; do ls "$dest/debs/${p}_"*.deb; done | xargs -n1 basename)
if [ "$(cat "$dest/root.from" 2>/dev/null)" != "$closure" ]; then
  rm -rf "$dest/root"
  mkdir -p "$dest/root"
  for deb in $closure; do dpkg-deb -x "$dest/debs/$deb" "$dest/root"; done
  # Python's byte code, as the packages' install scripts would make it: the
  # same on every architecture, so the build machine's python3 of the same
  # version makes it (else the guest compiles each module on each import).
  for lib in "$dest"/root/usr/lib/python3.*; do
    v=${lib##*/python}
    if [ -x "/usr/bin/python$v" ]; then
      "/usr/bin/python$v" -m compileall -q -j 0 -s "$dest/root" -p / "$lib" "$dest/root/usr/lib/python3/dist-packages" >/dev/null || true
    fi
  done
  echo "$closure" >"$dest/root.from"
fi
echo "# $arch guest: $versioned, $(echo "$closure" | wc -l) packages in its root"
