#!/usr/bin/env bash
# Builds and runs the whole test suite: the normal build with CTest, the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and
# every fuzz target in fuzz/ for a bounded time. Exits non-zero on any failure.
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
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKOV_FUZZ=ON -DKOV_TESTS=OFF -DKOV_BENCH=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
cmake --build build-fuzz -j "$jobs"
pids=()
names=()
for src in fuzz/*.cpp; do
  [ -e "$src" ] || continue
  name=$(basename "$src" .cpp)
  corpus=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
  (cd build-fuzz && ./"$name" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
     "$corpus" >"fuzz-$name.log" 2>&1; rc=$?; rm -rf "$corpus"; exit $rc) &
  pids+=($!)
  names+=("$name")
done
fuzz_failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: ok ($(grep -o 'Done [0-9]* runs' "build-fuzz/fuzz-${names[$i]}.log" | tail -1))"
  else
    echo "fuzz ${names[$i]}: FAILED"; tail -n 40 "build-fuzz/fuzz-${names[$i]}.log"; fuzz_failed=1
  fi
done
[ "$fuzz_failed" -eq 0 ] || exit 1
echo "all test stages passed"
