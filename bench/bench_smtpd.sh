#!/bin/bash
# kovaline's SMTP server against exim on the same machine: 200 messages one
# after the other and 20 at once, each by swaks, into each server's spool
# (exim only queues, as kovaline's spool does). Prints messages per second
# and the ratio kovaline / exim.
#
#   bench/bench_smtpd.sh [BUILD_DIR]     (as root; needs exim4 and swaks)
set -euo pipefail
BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
T=$(mktemp -d /tmp/kovbench.XXXXXX)
KPID=""
EPID=""
cleanup() {
  [ -n "$KPID" ] && kill "$KPID" 2>/dev/null && wait "$KPID" 2>/dev/null || true
  [ -n "$EPID" ] && kill "$EPID" 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

KPORT=$(free_port)
EPORT=$(free_port)
BODY=$(head -c 3000 /dev/zero | tr '\0' 'x' | fold -w 76)

# kovaline, resident, with its SMTP server.
K=$T/kov
mkdir -p "$K"/{temp,queue,work,sem,netmail,inbound,log,outbound,spool}
cat > "$T/kov.toml" <<EOF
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
[server]
smtp_server = true
[mail.pop3]
max_users = 100
[mail.smtp]
stamp = 1
port = $KPORT
max_sessions = 50
relay_mode = 1
spool_dir = "$K/spool/"
local_domains = ["kov.test"]
dns_servers = ["127.0.0.1"]
[mailuser]
stamp = 1
[[mailuser.user]]
name = "fido"
password = "secret"
EOF
"$BUILD/kovconf" build "$T/kov.toml" "$K"
cp "$BUILD/kov.dat" "$K/"
(cd "$K" && exec "$BUILD/kovaline" -da >"$T/kov.out" 2>&1) &
KPID=$!
wait_port "$KPORT"

# exim, queueing only.
E=$T/exim
mkdir -p "$E"/{spool,log}
cat > "$E/exim.conf" <<EOF
primary_hostname = mx.kov.test
domainlist local_domains = kov.test
daemon_smtp_ports = $EPORT
local_interfaces = 127.0.0.1
spool_directory = $E/spool
log_file_path = $E/log/%slog
pid_file_path = $E/exim.pid
keep_environment =
exim_user = root
exim_group = root
tls_advertise_hosts =
host_lookup =
rfc1413_hosts =
queue_only = true
smtp_accept_max = 50
acl_smtp_rcpt = acl_rcpt
begin acl
acl_rcpt:
  accept domains = +local_domains
  deny
EOF
/usr/sbin/exim4 -C "$E/exim.conf" -bd
wait_port "$EPORT"
EPID=$(cat "$E/exim.pid")

# Each message from another loopback address: both servers refuse a peer
# that floods them from one address.
one() { swaks --server "127.0.0.1:$1" --local-interface "127.0.0.$(( RANDOM % 250 + 2 ))" --from a@outside.test --to fido@kov.test --body "$BODY" --silent 2 >/dev/null; }
sequential() {
  local start end
  start=$(date +%s.%N)
  for _ in $(seq 200); do one "$1"; done
  end=$(date +%s.%N)
  echo "200 / ($end - $start)" | bc -l
}
parallel() {
  local start end pids=()
  start=$(date +%s.%N)
  for _ in $(seq 20); do one "$1" & pids+=($!); done
  wait "${pids[@]}"
  end=$(date +%s.%N)
  echo "20 / ($end - $start)" | bc -l
}

ks=$(sequential "$KPORT"); es=$(sequential "$EPORT")
kp=$(parallel "$KPORT"); ep=$(parallel "$EPORT")
n=$(ls "$K/spool" | grep -c '\.msg$' || true)
printf 'spooled by kovaline: %s messages\n' "$n"
printf '%-24s %10s %10s %8s\n' "" "kovaline" "exim" "ratio"
printf '%-24s %10.1f %10.1f %8.2f\n' "200 sequential (msg/s)" "$ks" "$es" "$(echo "$ks / $es" | bc -l)"
printf '%-24s %10.1f %10.1f %8.2f\n' "20 parallel (msg/s)" "$kp" "$ep" "$(echo "$kp / $ep" | bc -l)"
