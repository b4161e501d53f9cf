#!/usr/bin/env bash
# Checks the three Debian packages as a user gets them: installs them, builds
# and runs the installed-client check and the README example against that
# install with plain pkg-config, and reads the tool's manual page.
#
#   tests/install/check-packages.sh PACKAGE_DIR
#
# With CI=true (a machine of its own) the packages are installed with
# dpkg -i and purged again at the end, so that a rerun starts clean.
# Elsewhere they are unpacked with dpkg -x into a scratch root, so that
# parallel runs on one machine never fight over the dpkg lock.
set -euo pipefail

[ $# -eq 1 ] && [ -d "$1" ] || { echo "usage: $0 PACKAGE_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
debs=("$1"/libcomport1_*.deb "$1"/libcomport-dev_*.deb "$1"/comport_*.deb)
for d in "${debs[@]}"; do [ -f "$d" ] || { echo "no package $d" >&2; exit 1; }; done

if [ "${CI:-}" = true ]; then
  trap 'dpkg --purge comport libcomport-dev libcomport1 >/dev/null || true' EXIT
  echo "== dpkg -i ${debs[*]}"
  dpkg -i "${debs[@]}"
  "$here/check-install.sh" --system
  "$here/hello/run-hello.sh"
  echo "== man comport"
  man -P cat comport | grep -q 'comport term' || { echo "man comport shows no page" >&2; exit 1; }
  command -v comport >/dev/null
  comport --version
else
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  echo "== dpkg -x into $root"
  for d in "${debs[@]}"; do dpkg -x "$d" "$root"; done
  "$here/check-install.sh" --root "$root"
  libdir=$(cd "$(dirname "$(find "$root" -name comport.pc -print -quit)")/.." && pwd)
  PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG="pkg-config --define-variable=prefix=$root/usr" \
    "$here/hello/run-hello.sh" -Wl,-rpath,"$libdir"
  echo "== man comport (from the unpacked package)"
  MANPATH="$root/usr/share/man" man -P cat comport | grep -q 'comport term' ||
    { echo "man comport shows no page" >&2; exit 1; }
  LD_LIBRARY_PATH="$libdir" "$root/usr/bin/comport" --version
fi
echo "== packages checked"
