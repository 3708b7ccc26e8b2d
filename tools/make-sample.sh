#!/usr/bin/env bash
# Builds the sample configuration into RUN_DIR: creates the scratch
# directories that sample/kovaline.toml names under <KOVSAMPLE> and writes
# the configuration files there with kovconf.
#
#   tools/make-sample.sh RUN_DIR [KOVCONF]
#
# KOVCONF is the kovconf program (default: build/kovconf). The sample's paths
# keep the <KOVSAMPLE> name, which the mailer translates from its
# environment at load time: run kovaline with KOVSAMPLE set to RUN_DIR.
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 RUN_DIR [KOVCONF]" >&2
  exit 1
fi
src="$(cd "$(dirname "$0")/.." && pwd)"
kovconf="${2:-$src/build/kovconf}"
mkdir -p "$1"
run="$(cd "$1" && pwd)"
export KOVSAMPLE="$run"
# Every directory the sample description names, relative to <KOVSAMPLE>.
for d in $(grep -o '<KOVSAMPLE>/[^"]*/' "$src/sample/kovaline.toml" | sed 's|^<KOVSAMPLE>/||' | sort -u); do
  mkdir -p "$run/$d"
done
"$kovconf" build "$src/sample/kovaline.toml" "$run"
