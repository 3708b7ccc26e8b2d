#!/bin/bash
# kovaline's POP3 server against dovecot on the same machine: fetchmail
# fetches and deletes 10,000 messages of 10 KB (100 MB) from each, over one
# connection, into a BSMTP file. kovaline's box is filled through its own
# SMTP server beforehand, dovecot's Maildir is written directly. Prints the
# seconds and the ratio dovecot / kovaline (above 1: kovaline is faster).
#
#   bench/bench_pop3d.sh [BUILD_DIR]   (as root; needs dovecot-pop3d, fetchmail)
#   KOV_BENCH_POP3D_COUNT, KOV_BENCH_POP3D_KB change the sizes.
set -euo pipefail
BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
COUNT=${KOV_BENCH_POP3D_COUNT:-10000}
KB=${KOV_BENCH_POP3D_KB:-10}
T=$(mktemp -d /tmp/kovbench.XXXXXX)
chmod 755 "$T"
KPID=""
DPID=""
cleanup() {
  [ -n "$KPID" ] && kill "$KPID" 2>/dev/null && wait "$KPID" 2>/dev/null || true
  [ -n "$DPID" ] && kill "$DPID" 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT

id kovtest >/dev/null 2>&1 || useradd -r -M -s /usr/sbin/nologin kovtest
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 400); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
SPORT=$(free_port)
KPORT=$(free_port)
DPORT=$(free_port)

# kovaline, resident, with its SMTP and POP3 servers and one mailbox user.
K=$T/kov
mkdir -p "$K"/{temp,queue,work,sem,netmail,inbound,log,outbound} "$K"/mail/{spool,box,users,mbox,txt,pickup,uucp}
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
pop3_server = true
[mail.pop3]
stamp = 1
port = $KPORT
idle_minutes = 5
max_sessions = 10
max_users = 100
[mail.common]
stamp = 1
box_dir = "$K/mail/box/"
user_root = "$K/mail/users/"
mbox_dir = "$K/mail/mbox/"
txt_dir = "$K/mail/txt/"
pickup_dir = "$K/mail/pickup/"
uucp_dir = "$K/mail/uucp/"
[mail.smtp]
stamp = 1
port = $SPORT
max_sessions = 50
relay_mode = 1
spool_dir = "$K/mail/spool/"
local_domains = ["kov.test"]
dns_servers = ["127.0.0.1"]
[mailuser]
stamp = 5
[[mailuser.user]]
name = "kovtest"
full_name = "Bench"
password = "secret"
EOF
"$BUILD/kovconf" build "$T/kov.toml" "$K"
cp "$BUILD/kov.dat" "$K/"
(cd "$K" && exec "$BUILD/kovaline" -da >"$T/kov.out" 2>&1) &
KPID=$!
wait_port "$SPORT"
wait_port "$KPORT"

# The same messages for both: From, Subject, lines of 76 characters.
python3 - "$SPORT" "$COUNT" "$KB" "$T/dovecot/kovtest/Maildir/new" <<'EOF'
import os, smtplib, sys
port, count, kb, maildir = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
os.makedirs(maildir)
for d in ("cur", "tmp"):
    os.makedirs(os.path.join(os.path.dirname(maildir), d))
line = "x" * 75 + "\r\n"
body = line * (kb * 1024 // len(line))
s = None
for i in range(count):
    text = "From: ann@outside.test\r\nTo: kovtest@kov.test\r\nSubject: m%d\r\n\r\n%s" % (i, body)
    with open(os.path.join(maildir, "%d.M%d.b" % (1700000000 + i, i)), "w") as f:
        f.write(text.replace("\r\n", "\n"))
    if i % 100 == 0:
        if s is not None:
            s.quit()
        s = smtplib.SMTP("127.0.0.1", port, source_address=("127.0.%d.%d" % (i // 25000 + 1, i // 100 % 250 + 2), 0))
    s.sendmail("ann@outside.test", ["kovtest@kov.test"], text)
s.quit()
EOF
chown -R kovtest "$T/dovecot"
# Wait until kovaline's delivery has put every message into the box
# (17 bytes of index per message).
for _ in $(seq 6000); do
  [ "$(stat -c %s "$K/mail/box/0.box" 2>/dev/null || echo 0)" -ge $((COUNT * 17)) ] && break
  sleep 0.1
done

# dovecot, POP3 only, the Maildir above.
D=$T/dovecot
mkdir -p "$D/log"
echo 'kovtest:{PLAIN}secret' > "$D/passwd"
cat > "$D/dovecot.conf" <<EOF
protocols = pop3
listen = 127.0.0.1
base_dir = $D/run
state_dir = $D/state
log_path = $D/log/dovecot.log
ssl = no
disable_plaintext_auth = no
mail_location = maildir:$D/%u/Maildir
default_internal_user = kovtest
default_login_user = kovtest
first_valid_uid = 1
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $DPORT
  }
}
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $D/passwd
}
userdb {
  driver = static
  args = uid=kovtest gid=$(id -g kovtest) home=$D/%u
}
EOF
/usr/sbin/dovecot -c "$D/dovecot.conf"
wait_port "$DPORT"
DPID=$(cat "$D/run/master.pid")

fetch() {
  local rc start end
  printf 'poll 127.0.0.1 service %s protocol pop3 user kovtest password secret sslproto ""\n' "$1" > "$T/fetchmailrc"
  chmod 600 "$T/fetchmailrc"
  start=$(date +%s.%N)
  rc=0
  HOME=$T fetchmail -f "$T/fetchmailrc" -i "$T/fetchids.$1" --nosyslog --silent --all --bsmtp "$T/out.$1" \
    --fetchlimit 0 --batchlimit 0 >"$T/fetchmail.$1" 2>&1 || rc=$?
  end=$(date +%s.%N)
  [ "$rc" = 0 ] || { echo "fetchmail from port $1: status $rc" >&2; tail -5 "$T/fetchmail.$1" >&2; exit 1; }
  echo "$end - $start" | bc -l
}
ks=$(fetch "$KPORT")
ds=$(fetch "$DPORT")
kn=$(grep -c '^Subject: m' "$T/out.$KPORT" || true)
dn=$(grep -c '^Subject: m' "$T/out.$DPORT" || true)
printf 'messages fetched: kovaline %s, dovecot %s; left: kovaline %s bytes of index, dovecot %s files\n' \
  "$kn" "$dn" "$(stat -c %s "$K/mail/box/0.box")" "$(find "$D/kovtest/Maildir/new" "$D/kovtest/Maildir/cur" -type f | wc -l)"
printf '%-34s %10s %10s %8s\n' "" "kovaline" "dovecot" "ratio"
printf '%-34s %10.2f %10.2f %8.2f\n' "$COUNT x ${KB} KB fetched+deleted (s)" "$ks" "$ds" "$(echo "$ds / $ks" | bc -l)"
