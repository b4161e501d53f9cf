#!/usr/bin/env bash
# Builds and runs a C and a C++ client against an installed library, once
# with pkg-config and once with find_package(ComPort), with every compiler
# found (GCC and Clang): the C client under C99, C11 and C17 with
# -Wall -Wextra -Wpedantic -Wconversion, the C++ client under C++11, C++17
# and C++20 with -Wold-style-cast -Wzero-as-null-pointer-constant as well,
# each with -Werror; c_binding.c, which uses every macro of the C binding,
# is compiled in each of these as C and as C++. Before that: the installed
# libraries export no test seam.
#
#   tests/install/check-install.sh BUILD_DIR    install BUILD_DIR into a temporary prefix first
#   tests/install/check-install.sh --root DIR   use the install under DIR (e.g. from dpkg -x)
#   tests/install/check-install.sh --system     use the system's install (dpkg -i): plain pkg-config
#
# CC, CXX, CFLAGS, CXXFLAGS and LDFLAGS are used for the clients when set
# (a sanitizer build needs its flags in the clients too); CC and CXX then
# replace the compiler list.
set -euo pipefail

usage() {
  echo "usage: $0 BUILD_DIR | --root DIR | --system" >&2
  exit 2
}
[ $# -ge 1 ] || usage
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rpath=()
pcdefine=() # a moved system install: its prefix named to pkg-config
case "$1" in
  --system)
    prefix=/usr
    ;;
  --root)
    [ $# -eq 2 ] && [ -d "$2" ] || usage
    prefix=$(cd "$2" && pwd)/usr
    pcdefine=(--define-variable=prefix="$prefix")
    ;;
  *)
    [ $# -eq 1 ] && [ -d "$1" ] || usage
    prefix="$work/prefix"
    echo "== install $1 into $prefix"
    cmake --install "$1" --prefix "$prefix" >/dev/null
    # A build configured for /usr (the Debian packages') names /usr in comport.pc.
    pcdefine=(--define-variable=prefix="$prefix")
    ;;
esac

if [ "$1" != --system ]; then
  pcfile=$(find "$prefix" -name comport.pc -print -quit)
  [ -n "$pcfile" ] || { echo "comport.pc was not installed under $prefix" >&2; exit 1; }
  export PKG_CONFIG_PATH
  PKG_CONFIG_PATH=$(dirname "$pcfile")
fi

# The installed libraries export their C API and none of the build tree's
# test seams (OsTest*).
libdir=$(pkg-config "${pcdefine[@]}" --variable=libdir comport)
[ "$1" = --system ] || rpath=(-Wl,-rpath,"$libdir")
echo "== nm -D of the libraries in $libdir: no test seam"
for lib in ComPort somrt osservices; do
  exports=$(nm -D --defined-only "$libdir/lib$lib.so.1")
  case "$exports" in *COMPORT_1.2*) ;; *) echo "lib$lib.so.1 exports nothing under COMPORT_1.2" >&2; exit 1 ;; esac
  if grep OsTest <<<"$exports"; then echo "lib$lib.so.1 exports test seams" >&2; exit 1; fi
done

flags=$(pkg-config "${pcdefine[@]}" --cflags --libs comport)
cflags=$(pkg-config "${pcdefine[@]}" --cflags comport)
echo "== pkg-config --cflags --libs comport: $flags"
case " $flags " in
  *" -lComPort -lsomrt -losservices "*) ;;
  *) echo "pkg-config does not give -lComPort -lsomrt -losservices" >&2; exit 1 ;;
esac

# The clients are built away from the source and build trees.
cp "$here"/client/* "$work/"
if [ -n "${CC:-}" ]; then ccs=("$CC"); else ccs=(); for c in gcc clang; do command -v $c >/dev/null && ccs+=($c); done; fi
if [ -n "${CXX:-}" ]; then cxxs=("$CXX"); else cxxs=(); for c in g++ clang++; do command -v $c >/dev/null && cxxs+=($c); done; fi
strict=(-Wall -Wextra -Wpedantic -Wconversion -Werror)
strictcxx=("${strict[@]}" -Wold-style-cast -Wzero-as-null-pointer-constant)

# c_binding.c is to use every dispatch macro of the installed som.h.
includedir=$(pkg-config "${pcdefine[@]}" --variable=includedir comport)/comport
for macro in $(sed -n 's/^#define \(SOM[A-Za-z]*_som[A-Za-z]*\)(.*/\1/p' "$includedir/som.h"); do
  grep -q "$macro(" "$work/c_binding.c" || { echo "c_binding.c does not use $macro" >&2; exit 1; }
done

echo "== pkg-config clients"
for cc in "${ccs[@]}"; do
  for std in c99 c11 c17; do
    echo "-- $cc -std=$std"
    # shellcheck disable=SC2086 # the flags are words
    "$cc" -std=$std "${strict[@]}" ${CFLAGS:-} "$work/client.c" $flags ${LDFLAGS:-} "${rpath[@]}" -o "$work/client-c"
    "$work/client-c"
    # shellcheck disable=SC2086
    "$cc" -std=$std "${strict[@]}" ${CFLAGS:-} $cflags -fsyntax-only "$work/c_binding.c"
  done
done
for cxx in "${cxxs[@]}"; do
  for std in c++11 c++17 c++20; do
    echo "-- $cxx -std=$std"
    # shellcheck disable=SC2086
    "$cxx" -std=$std "${strictcxx[@]}" ${CXXFLAGS:-} "$work/client.cpp" $flags ${LDFLAGS:-} "${rpath[@]}" -o "$work/client-cpp"
    "$work/client-cpp"
    # shellcheck disable=SC2086
    "$cxx" -std=$std "${strictcxx[@]}" ${CXXFLAGS:-} $cflags -fsyntax-only -x c++ "$work/c_binding.c"
  done
done

echo "== find_package clients"
cmake -S "$work" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="${ccs[0]}" -DCMAKE_CXX_COMPILER="${cxxs[0]}" \
  -DCMAKE_C_FLAGS="${CFLAGS:-}" -DCMAKE_CXX_FLAGS="${CXXFLAGS:-}" \
  -DCMAKE_EXE_LINKER_FLAGS="${LDFLAGS:-}" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/client_c"
"$work/build/client_cpp"
echo "== install check passed"
