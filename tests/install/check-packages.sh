#!/usr/bin/env bash
# Checks the three Debian packages that tests/install/build-debs.sh made:
# lintian on the .changes (any error or warning fails; the tags accepted are
# overridden in debian/*.lintian-overrides, each with its reason), the
# documents and the hardening of every binary, then the packages as a user
# gets them: installed, the installed-client check and the README example
# built against the install with plain pkg-config, the manual page read.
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
changes=("$1"/comport_*.changes)
[ -f "${changes[0]}" ] || { echo "no .changes in $1" >&2; exit 1; }

echo "== lintian ${changes[0]}"
lintian --fail-on error,warning --info --pedantic --display-experimental "${changes[0]}"

root=$(mktemp -d)
installed=
cleanup() {
  [ -z "$installed" ] || dpkg --purge comport libcomport-dev libcomport1 >/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
for d in "${debs[@]}"; do dpkg -x "$d" "$root"; done

echo "== documents"
# dh_compress compresses what is large enough, so a document may be NAME or NAME.gz.
for doc in comport/README.md comport/copyright comport/changelog \
  libcomport-dev/API.md libcomport-dev/ARCHITECTURE.md libcomport-dev/copyright libcomport-dev/changelog \
  libcomport1/copyright libcomport1/changelog; do
  f="$root/usr/share/doc/$doc"
  [ -s "$f" ] || [ -s "$f.gz" ] || { echo "no /usr/share/doc/$doc in the packages" >&2; exit 1; }
done
[ -s "$root/usr/share/man/man1/comport.1.gz" ] || { echo "comport.1 is not installed compressed" >&2; exit 1; }

echo "== hardening-check: PIE, stack protector, FORTIFY, RELRO, BIND_NOW"
# Control-flow protection (CET) is not part of Debian 12's hardening=+all.
binaries=("$root"/usr/bin/comport "$root"/usr/lib/*/lib*.so.1.*)
hardening-check --nocfprotection "${binaries[@]}"

if [ "${CI:-}" = true ]; then
  echo "== dpkg -i ${debs[*]}"
  installed=yes
  dpkg -i "${debs[@]}"
  "$here/check-install.sh" --system
  "$here/hello/run-hello.sh"
  echo "== man comport"
  man -P cat comport | grep -q 'comport term' || { echo "man comport shows no page" >&2; exit 1; }
  command -v comport >/dev/null
  comport --version
  echo "== dpkg --purge"
  dpkg --purge comport libcomport-dev libcomport1
  installed=
  left=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' comport libcomport-dev libcomport1 2>/dev/null | grep -v '^un' || true)
  [ -z "$left" ] && [ ! -e /usr/bin/comport ] || { echo "purge left: $left" >&2; exit 1; }
else
  echo "== dpkg -x into $root"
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
