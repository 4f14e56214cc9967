#!/usr/bin/env bash
# The daemon from outside: KSServerStarter started as an operator would, with "-launch" so
# that it starts the indexer of the default index beside it, driven by kstool over loopback
# (plain, compressed, TLS; public information, logins, sources and an administration
# batch), the indexer killed and seen as stopped, then the daemon stopped with SIGTERM.
# Every wait is bounded.
#
# usage: daemon-session-test.sh KSServerStarter kstool ks-crypt
set -euo pipefail
starter=$1 kstool=$2 kscrypt=$3
. "$(dirname "$0")/test-common.sh" daemon-session-test
group=
cleanup() {
  # The daemon leaves its indexers running when it stops; they share its process group.
  if [ -n "$group" ]; then kill -KILL -- "-$group" 2>/dev/null || true; fi
}

folder="$XDG_DATA_HOME/Kestrun Server"
settings="$folder/Kestrun Starter Settings.kssstg"
log="$folder/KestrunStarter.log"
password='admin pass'
encrypted=$(printf '%s\n' "$password" | "$kscrypt" encrypt)

ks() { "$kstool" --port "$port" "$@"; }
as_admin() { printf '%s\n' "$password" | ks --login admin --password-stdin "$@"; }

# A first run that only records the administrator and ends ("-quit").
timeout 20 "$starter" -port 0 -autostart 0 -login admin -pass "$encrypted" -quit \
  >/dev/null || fail "-quit run failed"
grep -q '<Name>admin</Name>' "$settings" || fail "the -quit run did not record the login"

# In a session of its own, so that the clean-up can end the daemon with all it launched.
setsid "$starter" -port 0 -autostart 0 -launch -login admin -pass "$encrypted" \
  >"$work/daemon.out" 2>&1 &
daemon=$!
group=$daemon
running() { grep -q "<StarterPID>$daemon</StarterPID>" "$settings" 2>/dev/null &&
            grep -q '<StarterCurrentPort>' "$settings"; }
wait_for running || fail "the settings never recorded the running daemon"
port=$(sed -n 's:.*<StarterCurrentPort>\([0-9]*\)</StarterCurrentPort>.*:\1:p' "$settings")
[ -n "$port" ] || fail "no port in the settings"

# The default index is launched at start ("-launch" launches every index).
launched() { grep -q 'Launching indexer (launch all) -> pid=[1-9][0-9]*' "$log" 2>/dev/null; }
wait_for launched || fail "no launch line in the log"
indexer=$(sed -n 's/.*Launching indexer (launch all) -> pid=\([0-9]*\).*/\1/p' "$log" | head -n 1)
port_recorded() { grep -q '<Port>[1-9][0-9]*</Port>' "$settings"; }
wait_for port_recorded || fail "the query port was not recorded in the source"
# The indexer reported its port after it wrote its Config into the package.
[ -d "$folder/Main Index.ksindex" ] || fail "no Main Index.ksindex"

ks info >"$work/info" || fail "info failed"
grep -q '<LoginType>2</LoginType>' "$work/info" || fail "info: no user login type"
grep -q '<ChallengeKey>' "$work/info" || fail "info: no challenge"

for options in "" "--zstd" "--tls" "--bzip2 --tls"; do
  # shellcheck disable=SC2086
  as_admin $options login >"$work/login" || fail "login ($options) failed"
  grep -q '<Logged>true</Logged>' "$work/login" || fail "login ($options) not logged"
done
status=0
printf 'wrong\n' | ks --login admin --password-stdin login >"$work/refused" 2>/dev/null || status=$?
[ "$status" -eq 2 ] || fail "a wrong password gave status $status, not 2"
grep -q '<Error>3001</Error>' "$work/refused" || fail "a wrong password: no error 3001"
status=0
"$kstool" info >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "a missing --port gave status $status, not 1"

as_admin sources >"$work/sources" || fail "sources failed"
grep -q '<GetSourcesResult' "$work/sources" || fail "sources: no GetSourcesResult"
# An administrator sees every source, running or not.
printf '<GetSources/>\n' >"$work/getsources.xml"
as_admin raw "$work/getsources.xml" >"$work/sources" || fail "sources as administrator failed"
grep -q '<SourceRunning>true</SourceRunning>' "$work/sources" || fail "sources: index not running"

# Killed, the indexer leaves its pid in Config; the daemon must still see it stopped.
kill -KILL "$indexer"
dead() { ! kill -0 "$indexer" 2>/dev/null || grep -q '^State:.*Z' "/proc/$indexer/status" 2>/dev/null; }
wait_for dead || fail "the indexer did not die"
as_admin raw "$work/getsources.xml" >"$work/sources" || fail "sources after the kill failed"
grep -q '<SourceRunning>false</SourceRunning>' "$work/sources" || fail "sources: a killed index runs"
grep -q '<SourcePort>0</SourcePort>' "$work/sources" || fail "sources: the port of a killed index"

cat >"$work/batch.xml" <<'XML'
<StarterAdmin>
  <CheckPath><Path>/</Path><Tag>1</Tag></CheckPath>
  <NoSuchCommand><Tag>2</Tag></NoSuchCommand>
  <GetIPAddresses><Tag>3</Tag></GetIPAddresses>
</StarterAdmin>
XML
as_admin --tls admin "$work/batch.xml" >"$work/batch" || fail "the admin batch failed"
# One line per Result: its Tag and the names of its other items.
results=$(awk '
  /<Result>/ { inside = 1; line = ""; next }
  /<\/Result>/ { print line; inside = 0; next }
  /<Result \/>/ { print ""; next }
  inside && /<Tag>/ { gsub(/.*<Tag>|<\/Tag>.*/, ""); line = line "tag=" $0; next }
  inside { n = $0; sub(/^ *</, "", n); sub(/[ >\/].*/, "", n); line = line " " n }
' "$work/batch")
[ "$(printf '%s\n' "$results" | wc -l)" -eq 3 ] || fail "the batch did not answer three Results: $results"
printf '%s\n' "$results" | sed -n 1p | grep -q '^tag=1 PathExists' || fail "first Result: $results"
[ "$(printf '%s\n' "$results" | sed -n 2p)" = "tag=2" ] || fail "second Result: $results"
printf '%s\n' "$results" | sed -n 3p | grep -q '^tag=3 IPAddress' || fail "third Result: $results"

[ "$(head -n 1 "$log")" = "$(printf '>%.0s' $(seq 71))" ] || fail "the log does not open with 71 '>'"
grep -q 'Starting Starter 8.6.2 build 3247' "$log" || fail "no start line in the log"

kill -TERM "$daemon"
stopped() { ! kill -0 "$daemon" 2>/dev/null; }
wait_for stopped || fail "the daemon did not stop on SIGTERM"
status=0
wait "$daemon" || status=$?
[ "$status" -eq 0 ] || fail "the daemon ended with status $status"
grep -q "SIGTERM (pid=[0-9]*)" "$log" || fail "no SIGTERM line"
grep -q "Stopping Starter (pid=" "$log" || fail "no stop line"
[ "$(tail -n 1 "$log")" = "$(printf '<%.0s' $(seq 71))" ] || fail "the log does not end with 71 '<'"
! grep -q '<StarterPID>' "$settings" || fail "the settings still record a running daemon"
echo "daemon-session-test: all checks passed"
