#!/usr/bin/env bash
# Builds a sample configuration into RUN_DIR: creates the scratch
# directories that the description names under <KOVSAMPLE> and writes the
# configuration files there with kovconf.
#
#   tools/make-sample.sh RUN_DIR [KOVCONF] [DESCRIPTION]
#
# KOVCONF is the kovconf program (default: build/kovconf), DESCRIPTION the
# sample (default: sample/point.toml; sample/hub.toml is the other one).
# The sample's paths keep the <KOVSAMPLE> name, which the mailer translates
# from its environment at load time: run kovaline with KOVSAMPLE set to
# RUN_DIR.
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  echo "usage: $0 RUN_DIR [KOVCONF] [DESCRIPTION]" >&2
  exit 1
fi
src="$(cd "$(dirname "$0")/.." && pwd)"
kovconf="${2:-$src/build/kovconf}"
desc="${3:-$src/sample/point.toml}"
mkdir -p "$1"
run="$(cd "$1" && pwd)"
export KOVSAMPLE="$run"
# Every directory the description names, relative to <KOVSAMPLE>.
for d in $(grep -o '<KOVSAMPLE>/[^"]*/' "$desc" | sed 's|^<KOVSAMPLE>/||' | sort -u); do
  mkdir -p "$run/$d"
done
"$kovconf" build "$desc" "$run"
