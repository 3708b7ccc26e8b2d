#!/bin/bash
# One-cycle runs with nothing to do: `kovaline -s` on a configured system
# with an empty outbound, 20 times. Prints the median wall and CPU seconds
# of a run (the goal: a run that finds nothing ends at once).
#
#   bench/bench_cycle.sh [BUILD_DIR]
set -euo pipefail
BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
T=$(mktemp -d /tmp/kovbench.XXXXXX)
trap 'rm -rf "$T"' EXIT
K=$T/kov
mkdir -p "$K"/{temp,queue,work,sem,netmail,inbound,log,outbound}
cat > "$T/kov.toml" <<TOML
[general]
sysop_name = "Bench"
system_name = "bench"
stamp = 1
akas = ["2:5020/1.0"]
temp_dir = "$K/temp/"
queue_dir = "$K/queue/"
work_dir = "$K/work/"
semaphore_dir = "$K/sem/"
netmail_dir = "$K/netmail/"
inbound_dir = "$K/inbound/"
log_file = "$K/log/kovaline.log"
log_mask = 0x7f
mailer_kind = 1
mailer_dir = "$K/outbound/"
mailer_sem_dir = "$K/sem/"
TOML
"$BUILD/kovconf" build "$T/kov.toml" "$K" >/dev/null
cp "$BUILD/kov.dat" "$K/"
cd "$K"
"$BUILD/kovaline" -s >/dev/null 2>&1 || true
for _ in $(seq 20); do
  /usr/bin/time -f "%e %U %S" -a -o "$T/times" "$BUILD/kovaline" -s >/dev/null 2>&1 || true
done
wall=$(awk '{print $1}' "$T/times" | sort -n | sed -n 10p)
cpu=$(awk '{printf "%.2f\n", $2 + $3}' "$T/times" | sort -n | sed -n 10p)
echo "one-cycle run with nothing to do: median wall ${wall} s, CPU ${cpu} s (20 runs)"
