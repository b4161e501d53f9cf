#!/usr/bin/env bash
# Builds the binary packages a second time from the source package that
# tests/install/build-debs.sh left in PACKAGE_DIR, as another machine might:
# from a folder whose path is of another length, under another time zone,
# umask and number of jobs, and fails unless every .deb (the -dbgsym ones
# too) is bit-identical to the first build's. The second build skips the
# suite (DEB_BUILD_OPTIONS=nocheck): the tests are not in the packages.
#
#   tests/install/check-reproducible.sh PACKAGE_DIR
set -euo pipefail
[ $# -eq 1 ] && [ -d "$1" ] || { echo "usage: $0 PACKAGE_DIR" >&2; exit 2; }
first=$(cd "$1" && pwd)
dscs=("$first"/comport_*.dsc)
[ -f "${dscs[0]}" ] || { echo "no source package in $first" >&2; exit 1; }
debs=("$first"/*.deb)
[ -f "${debs[0]}" ] || { echo "no .deb in $first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A path longer than the first's by a stretch that holds no part of it.
second="$work/second-build-from-a-folder-of-another-length"
mkdir -p "$second"
echo "== second build in $second (TZ, umask, jobs and path unlike the first's; nocheck)"
(
  umask 0077
  export TZ=Pacific/Kiritimati DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}"
  dpkg-source -x "${dscs[0]}" "$second/src" >/dev/null
  cd "$second/src"
  dpkg-buildpackage -us -uc -b -j3 >"$second/build.log" 2>&1 ||
    { tail -40 "$second/build.log" >&2; exit 1; }
)

status=0
for deb in "${debs[@]}"; do
  name=$(basename "$deb")
  if [ ! -f "$second/$name" ]; then
    echo "the second build made no $name" >&2
    status=1
  elif cmp -s "$deb" "$second/$name"; then
    echo "identical: $name $(sha256sum <"$deb" | cut -c1-16)"
  else
    echo "DIFFERS: $name; what differs inside:" >&2
    dpkg-deb -R "$deb" "$work/x/$name/first"
    dpkg-deb -R "$second/$name" "$work/x/$name/second"
    (cd "$work/x/$name" && diff -rq --no-dereference first second >&2) || true
    status=1
  fi
done
[ "$status" = 0 ] && echo "== the two builds' packages are identical"
exit "$status"
