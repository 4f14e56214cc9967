#!/usr/bin/env bash
# What peers that never log in cost real processes: KSServerStarter started with "-launch"
# so that it starts the indexer of the default index, then
# - two clients that send index information requests on the indexer's query port and
#   never read a reply: the indexer's resident memory stays under 100 MB;
# - the daemon's descriptor limit lowered (prlimit) and used up by silent connections:
#   the daemon logs the shortage once, and once the connections are gone it serves again.
# The indexer and the daemon are stopped with SIGTERM. Every wait is bounded.
#
# usage: peer-limits-test.sh KSServerStarter kstool ks-crypt
set -euo pipefail
starter=$1 kstool=$2 kscrypt=$3
. "$(dirname "$0")/test-common.sh" peer-limits-test
daemon=
indexer=
floods=()
cleanup() {
  for flood in "${floods[@]}"; do kill -KILL "$flood" 2>/dev/null || true; done
  if [ -n "$indexer" ] && kill -0 "$indexer" 2>/dev/null; then kill -KILL "$indexer"; fi
  if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then kill -KILL "$daemon"; fi
}

folder="$XDG_DATA_HOME/Kestrun Server"
settings="$folder/Kestrun Starter Settings.kssstg"
log="$folder/KestrunStarter.log"
# An AddressSanitizer build keeps freed memory in quarantine, where it counts as resident;
# other builds ignore the variable.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}quarantine_size_mb=0"
password='admin pass'
encrypted=$(printf '%s\n' "$password" | "$kscrypt" encrypt)

value() { sed -n "s:.*<$1>\\(.*\\)</$1>.*:\\1:p" "$2" | head -n 1; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

"$starter" -port 0 -autostart 0 -launch -login admin -pass "$encrypted" >"$work/daemon.out" 2>&1 &
daemon=$!
launched() { grep -q 'Launching indexer (launch all) -> pid=[1-9][0-9]*' "$log" 2>/dev/null; }
wait_for launched || fail "no launch line in the log"
indexer=$(sed -n 's/.*Launching indexer (launch all) -> pid=\([0-9]*\).*/\1/p' "$log" | head -n 1)
port_recorded() {
  sed -n '/<Source>/,/<\/Source>/p' "$settings" 2>/dev/null | grep -q '<Port>[1-9][0-9]*</Port>'
}
wait_for port_recorded || fail "the index's query port was not recorded in its source"
qport=$(sed -n '/<Source>/,/<\/Source>/p' "$settings" | value Port /dev/stdin)
dport=$(value StarterCurrentPort "$settings")
"$kstool" --query --port "$qport" info >"$work/info" || fail "info failed"

# ---- Clients that never read their replies ----------------------------------------------
body='<KestrunQuery>'
for _ in $(seq 200); do body+='<GetIndexInfo/>'; done
body+='</KestrunQuery>'
message="KSXML 1 0 ${#body} ${#body}"$'\n'"$body"
flood() {
  exec 3<>"/dev/tcp/127.0.0.1/$qport"
  printf 'Hello Kestrun\n' >&3
  while printf '%s' "$message" >&3; do :; done
}
for _ in 1 2; do
  flood 2>/dev/null &
  floods+=("$!")
done
baseline=$(rss_kb "$indexer")
most=$baseline
# Without a bound the replies pile up at about 10 MB a second and client.
for _ in $(seq 48); do
  sleep 0.25
  now=$(rss_kb "$indexer")
  [ "$now" -gt "$most" ] && most=$now
done
for flood in "${floods[@]}"; do
  kill -KILL "$flood" 2>/dev/null || true
  wait "$flood" 2>/dev/null || true
done
floods=()
echo "peer-limits-test: indexer at $baseline kB, at most $most kB during the flood"
[ "$most" -lt 102400 ] ||
  fail "the indexer grew from $baseline kB to $most kB with two clients that never read"
kill -0 "$indexer" 2>/dev/null || fail "the indexer died under the flood"
"$kstool" --query --port "$qport" info >"$work/info2" || fail "info after the flood failed"
grep -q '<IndexInfo>' "$work/info2" || fail "info after the flood: no IndexInfo"

# ---- The daemon out of descriptors ------------------------------------------------------
open_fds=$(ls "/proc/$daemon/fd" | wc -l)
limit=$((open_fds + 12))
prlimit --pid "$daemon" --nofile="$limit:$limit" || fail "prlimit failed"
# Each silent connection costs the daemon two descriptors (the socket and its wake-up).
held=()
for _ in $(seq 12); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$dport"
  held+=("$fd")
done
shortage() { grep -q '\.\.\.cannot accept on port .*Too many open files' "$log"; }
wait_for shortage || fail "the daemon did not log the shortage of descriptors"
[ "$(grep -c '\.\.\.cannot accept on port' "$log")" -eq 1 ] ||
  fail "the shortage was logged more than once"
for fd in "${held[@]}"; do exec {fd}>&-; done
login() { printf '%s\n' "$password" | "$kstool" --port "$dport" --login admin --password-stdin login \
            >"$work/login" 2>/dev/null; }
wait_for login || fail "the daemon did not serve again once descriptors were free"
[ "$(value Logged "$work/login")" = true ] || fail "login after the shortage: not logged"

# ---- Stop --------------------------------------------------------------------------------
kill -TERM "$indexer"
stopped() { ! kill -0 "$1" 2>/dev/null || grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
wait_for stopped "$indexer" || fail "the indexer did not stop on SIGTERM"
indexer=
kill -TERM "$daemon"
wait_for stopped "$daemon" || fail "the daemon did not stop on SIGTERM"
status=0
wait "$daemon" || status=$?
daemon=
[ "$status" -eq 0 ] || fail "the daemon ended with status $status"
echo "peer-limits-test: all checks passed"
