#!/usr/bin/env bash
# Checks the Debian packages that tests/install/build-debs.sh made: lintian
# on the .changes, which holds the source package and the binaries (any
# tag not overridden fails, down to the pedantic and experimental ones; each
# override in debian/ says why), the documents (the Expat licence, both
# changelogs) and the hardening of every binary, then the packages as a
# user gets them.
#
#   tests/install/check-packages.sh PACKAGE_DIR
#
# With CI=true (a machine of its own) that is autopkgtest on the null
# testbed (run-autopkgtest.sh: debian/tests against the installed packages),
# after which the packages are purged and nothing of them may be left.
# Elsewhere they are unpacked with dpkg -x into a scratch root, so that
# parallel runs on one machine never fight over the dpkg lock, and the
# installed-client check, the README example and the manual page are tried
# there.
set -euo pipefail

[ $# -eq 1 ] && [ -d "$1" ] || { echo "usage: $0 PACKAGE_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
debs=("$1"/libcomport1_*.deb "$1"/libcomport-dev_*.deb "$1"/comport_*.deb)
for d in "${debs[@]}"; do [ -f "$d" ] || { echo "no package $d" >&2; exit 1; }; done
changes=("$1"/comport_*.changes)
[ -f "${changes[0]}" ] || { echo "no .changes in $1" >&2; exit 1; }

echo "== lintian ${changes[0]}"
lintian --fail-on error,warning,info,pedantic,experimental --display-info --pedantic \
  --display-experimental "${changes[0]}"
# The tags overridden, each with its reason, for the log (a run that shows
# them fails on them, so it is a second one).
lintian --display-info --pedantic --display-experimental --show-overrides "${changes[0]}" |
  grep -E '^(N|O):' || true

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for d in "${debs[@]}"; do dpkg -x "$d" "$root"; done

echo "== documents"
# dh_compress compresses what is large enough, so a document may be NAME or NAME.gz.
for doc in comport/README.md libcomport-dev/API.md libcomport-dev/ARCHITECTURE.md \
  {comport,libcomport-dev,libcomport1}/{copyright,changelog,changelog.Debian}; do
  f="$root/usr/share/doc/$doc"
  [ -s "$f" ] || [ -s "$f.gz" ] || { echo "no /usr/share/doc/$doc in the packages" >&2; exit 1; }
done
for pkg in comport libcomport-dev libcomport1; do
  grep -qx 'License: Expat' "$root/usr/share/doc/$pkg/copyright" ||
    { echo "$pkg's copyright grants no Expat licence" >&2; exit 1; }
  upstream="$root/usr/share/doc/$pkg/changelog"
  [ -e "$upstream" ] || upstream=$upstream.gz
  zcat -f "$upstream" | grep -q '^## ' || { echo "$pkg's changelog is not CHANGELOG.md" >&2; exit 1; }
done
[ -s "$root/usr/share/man/man1/comport.1.gz" ] || { echo "comport.1 is not installed compressed" >&2; exit 1; }

echo "== hardening-check: PIE, stack protector, FORTIFY, RELRO, BIND_NOW"
# Control-flow protection (CET) is not part of Debian 12's hardening=+all.
binaries=("$root"/usr/bin/comport "$root"/usr/lib/*/lib*.so.1.*)
hardening-check --nocfprotection "${binaries[@]}"

if [ "${CI:-}" = true ]; then
  "$here/run-autopkgtest.sh" "$1"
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
