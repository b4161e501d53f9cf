#!/usr/bin/env bash
# Builds the Debian packages as a packager does: the tracked files of this
# tree are copied into OUT_DIR/src and dpkg-buildpackage runs there, so the
# packages, .buildinfo and .changes land in OUT_DIR (dpkg-buildpackage writes
# them to the parent of the source tree) and nothing is left in the tree.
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
mkdir -p "$out/src"
# The tracked files as they are in the tree (edits included, deleted ones left out).
git ls-files -z | while IFS= read -r -d '' f; do
  if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
done | tar --null -T - -cf - | tar -xf - -C "$out/src"

# Any export that differs from debian/libcomport1.symbols fails the build,
# so the file keeps naming every symbol with the version that brought it.
export DPKG_GENSYMBOLS_CHECK_LEVEL=${DPKG_GENSYMBOLS_CHECK_LEVEL:-4}
case " ${DEB_BUILD_OPTIONS:-} " in
  *" parallel="*) jobs=() ;;
  *) jobs=(-j4) ;;
esac
(cd "$out/src" && dpkg-buildpackage -us -uc -b "${jobs[@]}")
ls "$out"/*.deb
