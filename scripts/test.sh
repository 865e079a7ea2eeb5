#!/usr/bin/env bash
# Sets everything up and runs every test:
#   1. the release build (warnings are errors) and its test suite;
#   2. the clang build with AddressSanitizer + UndefinedBehaviorSanitizer, its test suite,
#      and a short run of each fuzz target from its seed corpus;
#   3. the clang build with ThreadSanitizer and its test suite.
# Set FUZZ_SECONDS to fuzz longer (default 10 per target).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-10}

echo "== release build"
cmake -S . -B build -G Ninja -DTALVERMIN_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== sanitizer build (ASan + UBSan, clang) with fuzz targets"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTALVERMIN_WERROR=ON -DTALVERMIN_SANITIZE=ON -DTALVERMIN_FUZZ=ON -DTALVERMIN_BENCH=OFF >/dev/null
cmake --build build-sanitize -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

for target in build-sanitize/fuzz/fuzz_*; do
  name=$(basename "$target"); name=${name#fuzz_}
  work=$(mktemp -d)
  cp fuzz/corpus/"$name"/* "$work"/
  echo "== fuzzing $name for ${fuzz_seconds}s"
  if ! "$target" -max_total_time="$fuzz_seconds" -max_len=65536 -print_final_stats=0 \
      -artifact_prefix="$work/found-" "$work" >"$work.log" 2>&1; then
    grep -v '^#[0-9]' "$work.log" | tail -n 30
    # Run the input again with the slow unwinder, so that a leak inside a library built
    # without frame pointers is traced back to our own call.
    for found in "$work"/found-*; do
      [ -e "$found" ] || continue
      ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0" "$target" "$found" 2>&1 | tail -n 60 || true
      base64 -w0 "$found"; echo
    done
    echo "fuzz target $name failed"
    exit 1
  fi
  tail -n 2 "$work.log"
  rm -rf "$work" "$work.log"
done
echo "== ThreadSanitizer build"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTALVERMIN_WERROR=ON -DTALVERMIN_TSAN=ON -DTALVERMIN_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs"
# report_thread_leaks=0: a cancelled run that does not end within its grace time is given up and
# the process ends (_Exit) with that run's thread still there, on purpose.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0:suppressions=$(pwd)/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs"

echo "all tests passed"
