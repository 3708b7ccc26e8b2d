#!/usr/bin/env bash
# Builds and runs the whole test suite: the normal build with CTest, the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and
# every fuzz target in fuzz/ for a bounded time (tools/fuzz.sh). Exits
# non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
kov_need_packages "${KOV_BUILD_PACKAGES[@]}" "${KOV_TEST_PACKAGES[@]}"
kov_need_inn

jobs=$(nproc)
# Every fuzz target runs, KOV_FUZZ_SECONDS (20) each, but the fuzzing as a
# whole stays within KOV_FUZZ_BUDGET seconds (240) however many targets
# there are: each gets less when the rounds of `jobs` targets at a time
# would take longer, and never under 5 seconds.
fuzz_seconds=${KOV_FUZZ_SECONDS:-20}
fuzz_targets=$(find fuzz -maxdepth 1 -name '*.cpp' | wc -l)
fuzz_rounds=$(( (fuzz_targets + jobs - 1) / jobs ))
if [ "$fuzz_rounds" -gt 0 ]; then
  fuzz_share=$(( ${KOV_FUZZ_BUDGET:-240} / fuzz_rounds ))
  [ "$fuzz_share" -lt "$fuzz_seconds" ] && fuzz_seconds=$fuzz_share
  [ "$fuzz_seconds" -lt 5 ] && fuzz_seconds=5
fi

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
