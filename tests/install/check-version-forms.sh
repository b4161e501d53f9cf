#!/usr/bin/env bash
# Checks that the source package in PACKAGE_DIR (from build-debs.sh) takes
# every version form Debian gives it: each is put at the top of
# debian/changelog as the standard entry for it, and debian/rules configures
# (dpkg-buildpackage -T, which runs the version guard and CMake's
# configure), while versions that are not the project's are refused. The
# binNMU, which used to fail, then builds whole (dpkg-buildpackage -B,
# without the suite).
#
#   tests/install/check-version-forms.sh PACKAGE_DIR
set -euo pipefail
[ $# -eq 1 ] && [ -d "$1" ] || { echo "usage: $0 PACKAGE_DIR" >&2; exit 2; }
dscs=("$1"/comport_*.dsc)
[ -f "${dscs[0]}" ] || { echo "no source package in $1" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-source --no-check -x "${dscs[0]}" "$work/src" >/dev/null
cd "$work/src"
cp debian/changelog "$work/changelog"
export DEB_BUILD_OPTIONS=nocheck
v=$(sed -nE 's/^project\(ComPort VERSION ([0-9.]+)[ )].*/\1/p' CMakeLists.txt)

# with VERSION DISTRIBUTION [binNMU]: debian/changelog with that entry on top.
with() {
  local extra= line="Non-maintainer upload."
  if [ "${3:-}" = binNMU ]; then
    extra=", binary-only=yes"
    line="Rebuild for the $(dpkg-architecture -qDEB_HOST_ARCH) binary-only non-maintainer upload."
  fi
  {
    printf 'comport (%s) %s; urgency=medium%s\n\n  * %s\n\n' "$1" "$2" "$extra" "$line"
    printf ' -- A Builder <builder@comport.invalid>  Sat, 26 Dec 2026 12:00:00 +0000\n\n'
    cat "$work/changelog"
  } >debian/changelog
}
configures() {
  rm -rf obj-*
  dpkg-buildpackage -us -uc -d -nc -T override_dh_auto_configure >"$work/log" 2>&1
}

status=0
# version, distribution, kind: binNMU, NMU (of a non-native and of a native
# version), backport, stable update, Debian revision, epoch.
while read -r form dist kind; do
  version=${form//V/$v}
  if with "$version" "$dist" "$kind" && configures; then
    echo "configures: $version"
  else
    echo "REFUSED: $version" >&2
    tail -5 "$work/log" >&2
    status=1
  fi
done <<'EOF'
V-1+b1 unstable binNMU
V+b1 unstable binNMU
V-1.1 unstable
V+nmu1 unstable
V-1~bpo12+1 bookworm-backports
V-1+deb12u1 bookworm
V-2 unstable
1:V-1 unstable
V+dfsg-1 unstable
EOF
# Other upstream numbers than project()'s must stop the build: one more
# part, a digit before, one part less, the next major.
for version in "$v.1-1" "1$v-1" "${v%.*}-1" "$((${v%%.*} + 1)).0.0-1"; do
  if with "$version" unstable && configures; then
    echo "ACCEPTED: $version, which is not CMakeLists.txt's version" >&2
    status=1
  elif grep -q "CMakeLists.txt's project() $v\$" "$work/log"; then
    echo "refused as it should be: $version"
  else
    echo "FAILED for another reason: $version" >&2
    tail -5 "$work/log" >&2
    status=1
  fi
done
[ "$status" = 0 ] || exit 1

version=$v-1+b1
echo "== dpkg-buildpackage -B at $version"
with "$version" unstable binNMU
rm -rf obj-*
dpkg-buildpackage -us -uc -B -j4 >"$work/log" 2>&1 || { tail -30 "$work/log" >&2; exit 1; }
ls "$work"/*_"$version"_*.deb
echo "== every version form builds"
