#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a chosen time, starting from
# a copy of its seed corpus in fuzz/corpus/<target>/.
#
#   tools/fuzz.sh [SECONDS [TARGET...]]
#
# SECONDS per target (default KOV_FUZZ_SECONDS, else 20); without TARGETs
# every fuzz/*.cpp runs. Environment:
#   KOV_FUZZ_JOBS     targets run at once (default: the number of processors)
#   KOV_FUZZ_MAX_LEN  longest input tried (default 16384, past the 4096- and
#                     8192-byte buffers of the readers)
#   KOV_FUZZ_BUILD    build directory (default build-fuzz)
# Each target's log, the corpus it grew and any crashing input go to
# <build>/fuzz-out/<target>/. The exit status is non-zero when a target
# found a crash, a hang, a leak or undefined behaviour.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${KOV_FUZZ_SECONDS:-20}}
[ $# -gt 0 ] && shift
jobs=${KOV_FUZZ_JOBS:-$(nproc)}
max_len=${KOV_FUZZ_MAX_LEN:-16384}
build=${KOV_FUZZ_BUILD:-build-fuzz}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*.cpp; do
    [ -e "$src" ] && targets+=("$(basename "$src" .cpp)")
  done
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKOV_FUZZ=ON -DKOV_TESTS=OFF -DKOV_BENCH=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
cmake --build "$build" -j "$jobs" -- "${targets[@]}"

# The targets' scratch files go below one directory of this run, on a memory
# file system when there is one, removed however the run ends.
scratch_root=/tmp
[ -w /dev/shm ] && scratch_root=/dev/shm
scratch=$(mktemp -d "$scratch_root/kovfuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Absolute: a target may change its working directory while libFuzzer
# still writes into the corpus and the artifacts.
mkdir -p "$build/fuzz-out"
out=$(cd "$build/fuzz-out" && pwd)
bin=$(cd "$build" && pwd)

run_one() {
  local name=$1 dir="$out/$1"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$scratch/$name"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$dir/corpus/"
  KOV_FUZZ_TMP="$scratch/$name" "$bin/$name" -max_total_time="$seconds" -max_len="$max_len" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/" \
    "$dir/corpus" >"$dir/log" 2>&1
}

report() {
  local name=$1 rc=$2 log="$out/$1/log"
  local runs rate
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  if [ "$rc" -eq 0 ]; then
    echo "fuzz $name: ok (${runs:-?} runs, ${rate:-?}/s)"
  else
    echo "fuzz $name: FAILED (see $log)"
    tail -n 40 "$log"
  fi
}

declare -A pid_name=()
failed=0
# Waits for one running target and reports it.
reap_one() {
  local done_pid rc
  set +e
  wait -n -p done_pid
  rc=$?
  set -e
  report "${pid_name[$done_pid]}" "$rc" || true
  [ "$rc" -eq 0 ] || failed=1
  unset "pid_name[$done_pid]"
}
for name in "${targets[@]}"; do
  while [ ${#pid_name[@]} -ge "$jobs" ]; do reap_one; done
  run_one "$name" &
  pid_name[$!]=$name
done
while [ ${#pid_name[@]} -gt 0 ]; do reap_one; done
exit "$failed"
