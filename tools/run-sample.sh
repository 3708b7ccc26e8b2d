#!/usr/bin/env bash
# The quick start: builds kovaline, kovconf and kovupdate, builds the two
# sample systems of sample/ (the hub 2:9999/1 and its point 2:9999/1.1)
# into build/sample/, queues a file and a netmail on each side the way a
# tosser does (a BSO flow file, a *.MSG in the netmail folder), starts the
# hub resident and lets the point poll it over binkp on 127.0.0.1:24554.
# Then it stops the hub and shows both logs and what arrived.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
kov_need_packages "${KOV_BUILD_PACKAGES[@]}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target kovaline kovconf kovupdate kovdat

top=$PWD
base=build/sample
rm -rf "$base"
hub=$top/$base/hub
point=$top/$base/point
for side in hub point; do
  bash tools/make-sample.sh "$base/$side" build/kovconf "sample/$side.toml" >/dev/null
  cp build/kov.dat "$base/$side/"
done

# A netmail as a tosser stores it: the 190-byte *.MSG header (from, to,
# subject, date, addresses, attributes private + local), then the text with
# CR line ends. Arguments: file from to subject text onode onet dnode dnet
# opoint dpoint.
write_msg() {
  perl -e '
    my ($file, $from, $to, $subj, $text, $on, $onet, $dn, $dnet, $op, $dp) = @ARGV;
    my $hdr = pack("a36 a36 a72 a20 v v v v v v v v v v v v v", $from, $to, $subj,
                   "27 Dec 26  10:00:00", 0, $dn, $on, 0, $onet, $dnet, 2, 2, $dp, $op, 0, 0x0101, 0);
    my $kludges = "\x01INTL 2:$dnet/$dn 2:$onet/$on\r" . ($op ? "\x01FMPT $op\r" : "") .
                  ($dp ? "\x01TOPT $dp\r" : "") . "\x01MSGID: 2:$onet/$on" . ($op ? ".$op" : "") . " 5a3c0001\r";
    open(my $f, ">", $file) or die "$file: $!";
    binmode $f;
    print $f $hdr, $kludges, $text, "\0";
    close $f;' "$@"
}

# The point's tosser: a file and a netmail for the hub (2:9999/1 is
# outbound/270f0001.flo; "^" deletes the file once it is sent).
mkdir -p "$point/files"
echo "A file from the point, made $(date)." > "$point/files/frompnt.txt"
echo "^$point/files/frompnt.txt" >> "$point/outbound/270f0001.flo"
write_msg "$point/netmail/1.msg" "Point Sysop" "Hub Sysop" "Hello hub" \
  $'Hello from the point.\r' 1 9999 1 9999 1 0
# The hub's tosser: a file and a netmail for the point (a point's flow file
# lies in its node's .pnt directory), then the rescan semaphore, which tells
# the resident hub that its outbound changed.
mkdir -p "$hub/files" "$hub/outbound/270f0001.pnt"
echo "A file from the hub, made $(date)." > "$hub/files/fromhub.txt"
echo "^$hub/files/fromhub.txt" >> "$hub/outbound/270f0001.pnt/00000001.flo"
write_msg "$hub/netmail/1.msg" "Hub Sysop" "Point Sysop" "Hello point" \
  $'Hello from the hub.\r' 1 9999 1 9999 0 1
touch "$hub/sem/btrescan.0"

# Dante's SOCKS library connects directly when it has no configuration.
export SOCKS_CONF=${SOCKS_CONF:-/dev/null}

echo "== starting the hub: kovaline -da in $base/hub"
(cd "$hub" && KOVSAMPLE="$hub" exec "$top/build/kovaline" -da >"$hub/log/stdout.txt" 2>&1) &
hub_pid=$!
stop_hub() {
  touch "$hub/sem/kovexit.now"
  for _ in $(seq 1 150); do kill -0 "$hub_pid" 2>/dev/null || return 0; sleep 0.2; done
  kill "$hub_pid" 2>/dev/null || true
}
trap stop_hub EXIT
# Ready once it answers on its port and has scanned its outbound into its
# send queue (queue/*.tq).
ready() {
  (exec 3<>/dev/tcp/127.0.0.1/24554) 2>/dev/null && compgen -G "$hub/queue/*.tq" >/dev/null
}
for _ in $(seq 1 150); do
  ready && break
  kill -0 "$hub_pid" 2>/dev/null || { cat "$hub/log/stdout.txt"; exit 1; }
  sleep 0.2
done
ready || { echo "the hub did not come up; its log:"; cat "$hub/log/kovaline.log"; exit 1; }

echo "== the point polls the hub and sends: kovaline -fs in $base/point"
rc=0
(cd "$point" && KOVSAMPLE="$point" "$top/build/kovaline" -fs) || rc=$?
stop_hub
trap - EXIT
wait "$hub_pid" || true

# The messages of a packet: who wrote to whom, the subject and the text
# without its control lines.
show_packet() {
  perl -e '
    local $/; open(my $f, "<", $ARGV[0]) or die; binmode $f; my $p = <$f>;
    my $m = substr($p, 58);
    while (length($m) > 34 && unpack("v", $m) == 2) {
      my @s = split(/\0/, substr($m, 34), 5);
      my ($to, $from, $subj, $text) = @s;
      $text =~ s/\x01[^\r]*\r//g; $text =~ s/\r/ /g;
      print "    netmail from $from to $to, \"$subj\": $text\n";
      $m = $s[4] // "";
    }' "$1"
}

for side in hub point; do
  dir=$top/$base/$side
  echo
  echo "--- $base/$side/log/kovaline.log"
  cat "$dir/log/kovaline.log"
  echo "--- arrived at the $side ($base/$side/secure/)"
  ls -l "$dir/secure"
  for f in "$dir"/secure/*; do
    case "$f" in
      *.txt) echo "  $(basename "$f"): $(cat "$f")" ;;
      *.pkt) echo "  $(basename "$f"), a packet:"; show_packet "$f" ;;
    esac
  done
done
exit $rc
