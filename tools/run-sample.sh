#!/usr/bin/env bash
# Builds kovaline and runs it on the bundled sample configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
kov_need_packages "${KOV_BUILD_PACKAGES[@]}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOV_TESTS=OFF -DKOV_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target kovaline kovdat
run=build/sample
rm -rf "$run"
mkdir -p "$run"
cp -r sample/. "$run/"
cp build/kov.dat "$run/"
cd "$run"
exec ../kovaline "$@"
