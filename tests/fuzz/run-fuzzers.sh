#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan), replays
# every kept input under tests/fuzz/corpus/<target>/ once, then fuzzes each
# target for SECONDS (default 60). Inputs that crash are copied into the
# target's corpus directory, so that every later run replays them.
#
#   tests/fuzz/run-fuzzers.sh [SECONDS]
#   FUZZ_BUILD_DIR=/path/to/build tests/fuzz/run-fuzzers.sh 600
#
# Exits non-zero if any replay or fuzzing run fails. Every run is bounded:
# a target is stopped SECONDS + 120 s after it starts whatever happens.
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
corpus_root=$root/tests/fuzz/corpus
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOMPORT_BUILD_FUZZ=ON -DCOMPORT_BUILD_TESTS=OFF -DCOMPORT_WERROR=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined \
  -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined >/dev/null
cmake --build "$build"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for source in "$root"/tests/fuzz/*_fuzz.cpp; do
  target=$(basename "$source" .cpp)
  binary=$build/tests/fuzz/$target
  seeds=$corpus_root/$target
  work=$build/fuzz-work/$target
  mkdir -p "$seeds" "$work/corpus" "$work/artifacts"

  mapfile -t kept < <(find "$seeds" -type f | sort)
  if [ ${#kept[@]} -gt 0 ]; then
    echo "== $target: replaying ${#kept[@]} kept inputs"
    if ! timeout 600 "$binary" -timeout=20 "${kept[@]}" >"$work/replay.log" 2>&1; then
      echo "!! $target: a kept input fails (see $work/replay.log)"
      tail -n 30 "$work/replay.log"
      status=1
    fi
  fi

  echo "== $target: fuzzing for $seconds s"
  rm -f "$work/artifacts"/*
  if ! timeout $((seconds + 120)) "$binary" -max_total_time="$seconds" -timeout=20 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
      "$work/corpus" "$seeds" >"$work/fuzz.log" 2>&1; then
    echo "!! $target: fuzzing found a failure (see $work/fuzz.log)"
    grep -E "check failed|ERROR:|SUMMARY" "$work/fuzz.log" | head -n 10 || true
    for artifact in "$work/artifacts"/*; do
      [ -f "$artifact" ] || continue
      cp "$artifact" "$seeds/"
      echo "   kept $(basename "$artifact") in tests/fuzz/corpus/$target/"
    done
    status=1
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$work/fuzz.log" | sed "s/^/   /" || true
done
exit $status
