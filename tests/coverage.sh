#!/usr/bin/env bash
# Line coverage of the three libraries (services layer, runtime, class) by
# the test suite and the kept fuzz corpora together: one clang build with
# source-based coverage, in which the fuzz targets are plain replayers of
# their corpora; then ctest, a replay of tests/fuzz/corpus/<target>/ through
# each target, and llvm-cov's report: the total, the five least-covered files
# and every file. A report, not a gate: it fails only if it cannot measure.
#
#   tests/coverage.sh                  # build/coverage
#   COVERAGE_DIR=/path tests/coverage.sh
#
# Needs clang and Debian's llvm-14 (llvm-profdata-14, llvm-cov-14).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${COVERAGE_DIR:-$root/build/coverage}
flags="-fprofile-instr-generate -fcoverage-mapping"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCOMPORT_BUILD_TESTS=ON -DCOMPORT_BUILD_FUZZ=ON \
  -DCOMPORT_FUZZ_REPLAY=ON -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate \
  -DCMAKE_SHARED_LINKER_FLAGS=-fprofile-instr-generate >/dev/null
cmake --build "$build" -j"${COVERAGE_JOBS:-4}"

profiles=$build/profiles
rm -rf "$profiles" && mkdir -p "$profiles"
# %p: every process (ctest runs each case in one of its own) writes its own.
export LLVM_PROFILE_FILE="$profiles/%p-%m.profraw"
# The suite's failures are the test jobs' to report; here they only lower the figure.
# The profile runtime adds a load-time initialiser of its own, which the check
# that loading the libraries runs none of theirs would (rightly) report; and
# under a file-size limit of 0 it cannot write its profile, and says so on the
# standard error the log-error check holds to one line.
ctest --test-dir "$build" -j"${COVERAGE_JOBS:-4}" --timeout 300 \
  -E 'Exports\.LoadingRunsNoInitialiser|TermLog\.AWriteErrorIsSaidOnceAndEndsWithStatus1' \
  >"$profiles/ctest.log" 2>&1 ||
  echo "(some tests failed in the coverage build: see $profiles/ctest.log)"
grep -E "tests passed|tests failed" "$profiles/ctest.log" || true
for source in "$root"/tests/fuzz/*_fuzz.cpp; do
  target=$(basename "$source" .cpp)
  corpus=$root/tests/fuzz/corpus/$target
  [ -d "$corpus" ] || continue
  timeout 900 "$build/tests/fuzz/$target" "$corpus" >"$profiles/$target.log" 2>&1 ||
    echo "(replaying $target failed: see $profiles/$target.log)"
done

llvm-profdata-14 merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"
libs=("$build/platform/os/libosservices.so" -object "$build/platform/som/libsomrt.so"
  -object "$build/binding/libComPort.so")
report=$profiles/report.txt
llvm-cov-14 report "${libs[@]}" -instr-profile="$profiles/merged.profdata" \
  -ignore-filename-regex='(tests/|include/c\+\+|/usr/)' >"$report"

# Columns: file, regions, missed, cover, functions, missed, executed, lines,
# missed lines, line cover, branches...
echo "== Line coverage of libosservices, libsomrt and libComPort (tests and fuzz corpora)"
awk '/^TOTAL/ { printf "total: %s of %s lines (%s)\n", $8 - $9, $8, $10 }' "$report"
echo "least covered:"
awk 'NR > 2 && !/^TOTAL/ && !/^-/ && $8 > 0 { print $10, $1, "(" $8 - $9 " of " $8 " lines)" }' \
  "$report" | sort -n | head -n 5 | sed 's/^/  /'
echo "per file: $report"
