#!/usr/bin/env bash
# Builds and runs the whole test suite: the normal build with CTest, the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and
# every fuzz target in fuzz/ for a bounded time (tools/fuzz.sh). Exits
# non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
kov_need_packages "${KOV_BUILD_PACKAGES[@]}" "${KOV_TEST_PACKAGES[@]}"

jobs=$(nproc)
fuzz_seconds=${KOV_FUZZ_SECONDS:-20}

echo "== normal build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOV_SANITIZE=ON -DKOV_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== fuzz targets (${fuzz_seconds}s each)"
KOV_FUZZ_JOBS=$jobs bash tools/fuzz.sh "$fuzz_seconds"

echo "all test stages passed"
