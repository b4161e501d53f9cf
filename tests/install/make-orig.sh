#!/usr/bin/env bash
# Makes the upstream tarball OUT_DIR/comport_VERSION.orig.tar.xz from this
# tree: its tracked files as they are (edits included, deleted ones left
# out), without debian/, under comport-VERSION/. VERSION is project()'s in
# CMakeLists.txt. Names are sorted, owners root, modes normalised and every
# time the last commit's, so one commit gives the same bytes from any clone,
# folder or umask.
#
#   tests/install/make-orig.sh OUT_DIR    (prints the tarball's path)
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 OUT_DIR" >&2; exit 2; }
out=$(realpath -m "$1")
cd "$(dirname "$0")/../.."
version=$(sed -nE 's/^project\(ComPort VERSION ([0-9.]+)[ )].*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "$0: no project() version in CMakeLists.txt" >&2; exit 1; }
mkdir -p "$out"
tarball="$out/comport_$version.orig.tar.xz"

git ls-files -z -- . ':!:debian' | while IFS= read -r -d '' f; do
  if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
done | tar --null -T - --sort=name --transform="s,^,comport-$version/," \
  --owner=0 --group=0 --numeric-owner --mode=u+rw,go=rX \
  --mtime="@$(git log -1 --format=%ct)" --format=gnu -cf - | xz -6 -T1 >"$tarball"
echo "$tarball"
