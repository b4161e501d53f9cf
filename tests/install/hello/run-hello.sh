#!/usr/bin/env bash
# Builds the README example with plain pkg-config flags and runs it on a
# socat pseudo-terminal whose far end answers like a modem; it must print
# "reply: ... OK" and the reader's end notice on standard error.
#
#   tests/install/hello/run-hello.sh [EXTRA_CC_FLAGS...]
# (PKG_CONFIG_PATH, PKG_CONFIG (default pkg-config) and the flags say where
# the library is.)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
socat_pid=
cleanup() {
  if [ -n "$socat_pid" ]; then kill "$socat_pid" 2>/dev/null || true; wait "$socat_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck disable=SC2046,SC2086 # the flags are words
cc -std=c11 -Wall -Wextra -pedantic -Werror "$here/hello.c" $(${PKG_CONFIG:-pkg-config} --cflags --libs comport) "$@" -o "$work/hello"

socat PTY,link="$work/tty",raw,echo=0 EXEC:"$here/responder.sh" &
socat_pid=$!
for _ in $(seq 50); do [ -e "$work/tty" ] && break; sleep 0.1; done
[ -e "$work/tty" ] || { echo "socat made no pty" >&2; exit 1; }

"$work/hello" "$work/tty" >"$work/out" 2>"$work/err"
cat "$work/out"
grep -q '^reply: .*OK' "$work/out" || { echo "no OK from the responder" >&2; cat "$work/err" >&2; exit 1; }
grep -q 'Doing DosExit' "$work/err" || { echo "no end notice on standard error" >&2; exit 1; }
echo "== README example ran on a pty"
