#!/usr/bin/env bash
# Builds the README's examples with plain pkg-config flags and runs them on
# socat pseudo-terminals. hello, whose far end answers like a modem, must
# print "reply: ... OK" and the reader's end notice on standard error.
# reconnect copies what comes to standard output while its device goes
# (the pty's far end closes) and comes back under the same name.
#
#   tests/install/hello/run-hello.sh [EXTRA_CC_FLAGS...]
# (PKG_CONFIG_PATH, PKG_CONFIG (default pkg-config) and the flags say where
# the library is.)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
socat_pid=
reconnect_pid=
end() { # end PID: ended and reaped, if it runs
  if [ -n "$1" ]; then kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi
}
cleanup() {
  end "$socat_pid"
  end "$reconnect_pid"
  rm -rf "$work"
}
trap cleanup EXIT

for example in hello reconnect; do
  # shellcheck disable=SC2046,SC2086 # the flags are words
  cc -std=c11 -Wall -Wextra -pedantic -Werror "$here/$example.c" $(${PKG_CONFIG:-pkg-config} --cflags --libs comport) "$@" -o "$work/$example"
done

socat PTY,link="$work/tty",raw,echo=0 EXEC:"$here/responder.sh" &
socat_pid=$!
for _ in $(seq 50); do [ -e "$work/tty" ] && break; sleep 0.1; done
[ -e "$work/tty" ] || { echo "socat made no pty" >&2; exit 1; }

"$work/hello" "$work/tty" >"$work/out" 2>"$work/err"
cat "$work/out"
grep -q '^reply: .*OK' "$work/out" || { echo "no OK from the responder" >&2; cat "$work/err" >&2; exit 1; }
grep -q 'Doing DosExit' "$work/err" || { echo "no end notice on standard error" >&2; exit 1; }
echo "== README example ran on a pty"
end "$socat_pid"
socat_pid=

# The device for reconnect: a pty whose far end copies what the script
# writes to a FIFO (held open here), so that ending socat closes the far end
# and a new socat brings a new pty back under the same name.
mkfifo "$work/feed"
exec 7<>"$work/feed"
plug() {
  rm -f "$work/dev"
  socat -u STDIO PTY,link="$work/dev",raw,echo=0 <"$work/feed" &
  socat_pid=$!
  for _ in $(seq 50); do [ -e "$work/dev" ] && return; sleep 0.1; done
  echo "socat made no pty" >&2; exit 1
}
# wait_for FILE TEXT: until FILE holds TEXT (10 s at most).
wait_for() {
  for _ in $(seq 100); do grep -q "$2" "$1" && return; sleep 0.1; done
  echo "no '$2' in $1:" >&2; cat "$1" "$work/rerr" >&2; exit 1
}
plug
"$work/reconnect" "$work/dev" 1 >"$work/rout" 2>"$work/rerr" &
reconnect_pid=$!
printf 'one\n' >&7
wait_for "$work/rout" one
end "$socat_pid" # unplugged
wait_for "$work/rerr" 'device gone'
plug # back
printf 'two\n' >&7
wait_for "$work/rout" two
wait_for "$work/rerr" back
end "$socat_pid" # unplugged again: the example was told to wait only once
socat_pid=
wait "$reconnect_pid" || { echo "reconnect failed:" >&2; cat "$work/rerr" >&2; exit 1; }
reconnect_pid=
[ "$(grep -c 'device gone' "$work/rerr")" = 2 ] || { echo "not gone twice:" >&2; cat "$work/rerr" >&2; exit 1; }
echo "== README reconnect example ran through an unplug and a replug"
