#!/usr/bin/env bash
# Runs the as-installed tests (debian/tests) of the source package in
# PACKAGE_DIR with autopkgtest against the binary packages built beside it,
# on the null testbed: this machine itself. autopkgtest installs the
# packages and what the tests depend on, and they are purged again at the
# end. That is for a machine of its own, so it runs only with CI=true.
#
#   tests/install/run-autopkgtest.sh PACKAGE_DIR
set -euo pipefail
[ $# -eq 1 ] && [ -d "$1" ] || { echo "usage: $0 PACKAGE_DIR" >&2; exit 2; }
dir=$(cd "$1" && pwd)
if [ "${CI:-}" != true ]; then
  echo "== autopkgtest: not run (its null testbed installs into this machine; CI=true runs it)"
  exit 0
fi
dscs=("$dir"/comport_*.dsc)
debs=("$dir"/libcomport1_*.deb "$dir"/libcomport-dev_*.deb "$dir"/comport_*.deb)
for f in "${dscs[0]}" "${debs[@]}"; do [ -f "$f" ] || { echo "no $f" >&2; exit 1; }; done

purge() { dpkg --purge comport libcomport-dev libcomport1 >/dev/null 2>&1 || true; }
trap purge EXIT
rm -rf "$dir/autopkgtest"
echo "== autopkgtest ${dscs[0]##*/} on the null testbed"
status=0
autopkgtest --output-dir "$dir/autopkgtest" "${dscs[0]}" "${debs[@]}" -- null || status=$?
cat "$dir/autopkgtest/summary"
[ "$status" = 0 ] || { echo "autopkgtest failed (exit $status); logs in $dir/autopkgtest" >&2; exit 1; }
