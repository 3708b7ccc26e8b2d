#!/usr/bin/env bash
# Builds kovaline and runs one processing cycle on the bundled sample
# configuration (sample/kovaline.toml), then shows the log. Arguments are
# passed to kovaline.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
kov_need_packages "${KOV_BUILD_PACKAGES[@]}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target kovaline kovdat kovconf
run=build/sample
rm -rf "$run"
bash tools/make-sample.sh "$run" build/kovconf
cp build/kov.dat "$run/"
cd "$run"
rc=0
KOVSAMPLE="$PWD" ../kovaline "$@" || rc=$?
echo "--- $run/log/kovaline.log"
cat log/kovaline.log
exit $rc
