#!/usr/bin/env bash
# Line coverage of the libraries (services layer, runtime, class) by the kept
# corpora of every fuzz target, merged: builds the targets with clang's
# source-based coverage, replays tests/fuzz/corpus/<target>/ once through
# each, and prints llvm-cov's report per file and in total.
#
#   tests/fuzz/coverage.sh            # the report
#   FUZZ_COVERAGE_DIR=/path tests/fuzz/coverage.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${FUZZ_COVERAGE_DIR:-$root/build/fuzz-coverage}
flags="-fprofile-instr-generate -fcoverage-mapping -fsanitize=fuzzer-no-link"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCOMPORT_BUILD_FUZZ=ON -DCOMPORT_BUILD_TESTS=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate \
  -DCMAKE_SHARED_LINKER_FLAGS=-fprofile-instr-generate >/dev/null
cmake --build "$build"

profiles=$build/profiles
rm -rf "$profiles" && mkdir -p "$profiles"
for source in "$root"/tests/fuzz/*_fuzz.cpp; do
  target=$(basename "$source" .cpp)
  mapfile -t kept < <(find "$root/tests/fuzz/corpus/$target" -type f | sort)
  [ ${#kept[@]} -gt 0 ] || continue
  LLVM_PROFILE_FILE="$profiles/$target-%p.profraw" \
    timeout 900 "$build/tests/fuzz/$target" -timeout=20 "${kept[@]}" >"$profiles/$target.log" 2>&1
done

llvm-profdata-14 merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"
libs=("$build/platform/os/libosservices.so" -object "$build/platform/som/libsomrt.so"
  -object "$build/binding/libComPort.so")
llvm-cov-14 report "${libs[@]}" -instr-profile="$profiles/merged.profdata" \
  -ignore-filename-regex='(tests|include/c\+\+|/usr/)'
