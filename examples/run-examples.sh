#!/usr/bin/env bash
# Builds the examples with find_package(ComPort) against an installed library
# and runs each on socat pseudo-terminals: hello gets the far end's "OK",
# list_ports names the port COMPORT_DEVICE_COM3 maps, wait_ports prints what
# two ports receive and ends once both devices have gone. Then the comport
# tool itself (tools/) is built the same way, as the library's own client of
# the installed headers and libraries only, and runs --version and demo.
#
#   examples/run-examples.sh BUILD_DIR    install BUILD_DIR into a temporary prefix first
#   examples/run-examples.sh --prefix DIR use the install under DIR (/usr for the packages)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

case "${1:-}" in
  --prefix) [ $# -eq 2 ] || exit 2; prefix=$2 ;;
  "") echo "usage: $0 BUILD_DIR | --prefix DIR" >&2; exit 2 ;;
  *) prefix="$work/prefix"; cmake --install "$1" --prefix "$prefix" >/dev/null ;;
esac

cmake -S "$here" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Werror" \
  -DCMAKE_BUILD_RPATH="$prefix/lib;$prefix/lib64;$(find "$prefix" -name 'libComPort.so*' -printf '%h;' -quit)" >/dev/null
cmake --build "$work/build" >/dev/null
bin=$work/build

pair() { # pair NAME: a socat pty pair NAME-a, NAME-b under the work directory
  socat "PTY,link=$work/$1-a,raw,echo=0" "PTY,link=$work/$1-b,raw,echo=0" &
  pids+=($!)
  for _ in $(seq 50); do [ -e "$work/$1-a" ] && [ -e "$work/$1-b" ] && return; sleep 0.1; done
  echo "socat made no pty pair" >&2; exit 1
}

echo "== hello"
socat "PTY,link=$work/modem,raw,echo=0" EXEC:"$here/../tests/install/hello/responder.sh" &
pids+=($!)
for _ in $(seq 50); do [ -e "$work/modem" ] && break; sleep 0.1; done
"$bin/hello" "$work/modem" 2>/dev/null | tee "$work/hello.out"
grep -q '^reply: .*OK' "$work/hello.out" || { echo "hello: no OK" >&2; exit 1; }

echo "== list_ports"
pair listed
COMPORT_DEVICE_COM3="$work/listed-a" "$bin/list_ports" | tee "$work/list.out"
grep -qF "COM3  $work/listed-a (device)" "$work/list.out" || { echo "list_ports: COM3 not shown" >&2; exit 1; }

echo "== wait_ports"
pair one
pair two
socat_one=${pids[-2]} socat_two=${pids[-1]}
timeout 20 "$bin/wait_ports" "$work/one-a" "$work/two-a" >"$work/wait.out" 2>/dev/null &
waiter=$!
pids+=($waiter)
for _ in $(seq 100); do grep -q "waiting on 2 ports" "$work/wait.out" && break; sleep 0.1; done
printf 'first' >"$work/one-b"
printf 'second' >"$work/two-b"
for _ in $(seq 100); do grep -q "port 2: second" "$work/wait.out" && grep -q "port 1: first" "$work/wait.out" && break; sleep 0.1; done
kill "$socat_one" "$socat_two" # both devices go
status=0
wait "$waiter" || status=$?
cat "$work/wait.out"
[ "$status" = 0 ] || { echo "wait_ports: exit status $status" >&2; exit 1; }
for line in "port 1: first" "port 2: second" "port 1: device gone" "port 2: device gone"; do
  grep -qF "$line" "$work/wait.out" || { echo "wait_ports: no \"$line\"" >&2; exit 1; }
done
echo "== the comport tool, built from tools/ against the install"
cmake -S "$here/../tools" -B "$work/tool" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="-Werror" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_BUILD_RPATH="$prefix/lib;$prefix/lib64;$(find "$prefix" -name 'libComPort.so*' -printf '%h;' -quit)" >/dev/null
cmake --build "$work/tool" -j"$(($(nproc) < 8 ? $(nproc) : 8))" >/dev/null
"$work/tool/comport" --version | tee "$work/version.out"
grep -q '^comport [0-9]' "$work/version.out" || { echo "comport --version: no version" >&2; exit 1; }
"$work/tool/comport" demo >"$work/demo.out" || { cat "$work/demo.out"; echo "comport demo failed" >&2; exit 1; }
tail -1 "$work/demo.out"
grep -qx 'demo complete' "$work/demo.out" || { echo "comport demo: not complete" >&2; exit 1; }
echo "== examples passed"
