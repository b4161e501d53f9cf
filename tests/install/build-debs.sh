#!/usr/bin/env bash
# Builds the Debian packages as a packager does, from the source package:
# the upstream tarball is made from this tree (make-orig.sh), debian/ is
# added and dpkg-source -b makes the source package (.dsc); that is unpacked
# afresh in OUT_DIR/comport-VERSION and dpkg-buildpackage builds the source
# and binary packages there, so the .dsc, the .debs, .buildinfo and .changes
# land in OUT_DIR and nothing is left in the tree. The suite runs in the
# build (dh_auto_test) unless DEB_BUILD_OPTIONS has nocheck.
#
#   tests/install/build-debs.sh [OUT_DIR]    (default build/deb)
#
# DEB_BUILD_OPTIONS is passed on (CI adds "werror": warnings are errors);
# the build uses 4 jobs unless it names parallel=N.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${1:-build/deb}
out=$(realpath -m "$out")
out=${out%/}
case "$PWD/" in "$out"/*) echo "$0: OUT_DIR ${out:-/} holds the source tree" >&2; exit 2 ;; esac

rm -rf "$out"
orig=$(tests/install/make-orig.sh "$out")
version=$(dpkg-parsechangelog -SVersion)
upstream=${version%-*}
[ "$orig" = "$out/comport_$upstream.orig.tar.xz" ] ||
  { echo "$0: debian/changelog's $version does not go with $orig" >&2; exit 1; }

# The source package: the tarball unpacked, with the tracked debian/ beside it.
tree="$out/comport-$upstream"
tar -xJf "$orig" -C "$out"
git ls-files -z debian | tar --null -T - -cf - | tar -xf - -C "$tree"
(cd "$out" && dpkg-source -b "comport-$upstream" >/dev/null)
rm -rf "$tree"
dsc="$out/comport_${version#*:}.dsc"
echo "== source package $dsc"

# Any export that differs from debian/libcomport1.symbols fails the build,
# so the file keeps naming every symbol with the version that brought it.
export DPKG_GENSYMBOLS_CHECK_LEVEL=${DPKG_GENSYMBOLS_CHECK_LEVEL:-4}
case " ${DEB_BUILD_OPTIONS:-} " in
  *" parallel="*) jobs=() ;;
  *) jobs=(-j4) ;;
esac
dpkg-source -x "$dsc" "$tree" >/dev/null
(cd "$tree" && dpkg-buildpackage -us -uc "${jobs[@]}")
ls "$out"/*.deb
