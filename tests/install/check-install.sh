#!/usr/bin/env bash
# Installs a built tree into a temporary prefix, then builds and runs a C and
# a C++ client against the installed headers and libraries, once with
# pkg-config and once with find_package(ComPort).
#
#   tests/install/check-install.sh BUILD_DIR
#
# CC, CXX, CFLAGS, CXXFLAGS and LDFLAGS are used for the clients when set
# (a sanitizer build needs its flags in the clients too).
set -euo pipefail

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
cc=${CC:-cc}
cxx=${CXX:-c++}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

echo "== install into $prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

# The clients are built away from the source and build trees.
cp "$here"/client/* "$work/"
pcfile=$(find "$prefix" -name comport.pc -print -quit)
[ -n "$pcfile" ] || { echo "comport.pc was not installed" >&2; exit 1; }
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pcfile")
flags=$(pkg-config --cflags --libs comport)
libdir=$(pkg-config --variable=libdir comport)
echo "== pkg-config --cflags --libs comport: $flags"
case " $flags " in
  *" -lComPort -lsomrt "*) ;;
  *) echo "pkg-config does not give -lComPort -lsomrt" >&2; exit 1 ;;
esac

echo "== pkg-config clients"
# shellcheck disable=SC2086 # the flags are words
"$cc" -std=c11 -Wall -Wextra -Werror ${CFLAGS:-} "$work/client.c" $flags ${LDFLAGS:-} \
  -Wl,-rpath,"$libdir" -o "$work/client-c"
# shellcheck disable=SC2086
"$cxx" -std=c++20 -Wall -Wextra -Werror ${CXXFLAGS:-} "$work/client.cpp" $flags ${LDFLAGS:-} \
  -Wl,-rpath,"$libdir" -o "$work/client-cpp"
"$work/client-c"
"$work/client-cpp"

echo "== find_package clients"
cmake -S "$work" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="${CFLAGS:-}" -DCMAKE_CXX_FLAGS="${CXXFLAGS:-}" \
  -DCMAKE_EXE_LINKER_FLAGS="${LDFLAGS:-}" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/client_c"
"$work/build/client_cpp"
echo "== install check passed"
