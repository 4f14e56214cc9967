#!/usr/bin/env bash
# The indexer process from outside, started by hand as the daemon would: the command line,
# the parameters file deleted, the results file with the query port, the query greeting,
# Config while running and after SIGTERM, a start-up error reported in the results file,
# and an unexpected stop counted at the next start. Every wait is bounded.
#
# usage: indexer-process-test.sh KSServerFileIndexer
set -euo pipefail
indexer=$1
. "$(dirname "$0")/test-common.sh" indexer-process-test
child=
cleanup() {
  if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then kill -KILL "$child"; fi
  # What the indexers printed (a sanitizer's report among it) goes with a failure.
  if [ "$1" -ne 0 ] && [ -s "$work/indexer.out" ]; then
    echo "--- indexer output (last 80 lines) ---" >&2
    tail -n 80 "$work/indexer.out" >&2
  fi
}

# Ten lines as the daemon writes them; the two secrets are empty (their encryption is the
# empty text).
write_params() {  # file indexPath rebuild update
  printf '%s\n' "$work/KSFileCrawler" "$work/KSFileExtractor" 1 "$2" "$3" "$4" 7 "Test Index" "" "" >"$1"
}
size_of() { stat -c %s "$1"; }
# The results file's query port (big-endian 16 bits at offset 2) and level count.
query_port() { od -An -j2 -N2 -tu1 "$1" | awk '{print $1 * 256 + $2}'; }
level_count() { od -An -j4 -N4 -tu1 "$1" | awk '{print (($1 * 256 + $2) * 256 + $3) * 256 + $4}'; }

# 1. A wrong command line: the usage line, a failure status, nothing written.
set +e
"$indexer" only-one >"$work/out" 2>"$work/err"
status=$?
set -e
[ "$status" -ne 0 ] || fail "one argument: exit status 0"
grep -q '^usage: .*KSServerFileIndexer paramsFile resultsFile$' "$work/err" || fail "no usage line"
[ ! -e "$XDG_DATA_HOME/Kestrun Server/KestrunIndexer temp.log" ] || fail "usage wrote a log"

# 2. A real start, as the daemon would make it.
index="$work/indexes/Test.ksindex"
mkdir -p "$work/indexes"
params="$work/run/params" results="$work/run/results"
write_params "$params" "$index" 0 0
: >"$results"
"$indexer" "$params" "$results" >"$work/indexer.out" 2>&1 &
child=$!
reported() { [ -s "$results" ]; }
wait_for reported || fail "no results file"
[ ! -e "$params" ] || fail "the parameters file was not deleted"
[ "$(size_of "$results")" -eq 8 ] || fail "results file of $(size_of "$results") bytes"
[ "$(level_count "$results")" -eq 0 ] || fail "an error chain after a good start"
port=$(query_port "$results")
[ "$port" -gt 0 ] || fail "no query port"

exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'Hello Kestrun\n' >&3
IFS= read -r -t 5 welcome <&3 || fail "no welcome line"
IFS= read -r -t 5 version <&3 || fail "no version line"
# The connection stays open through the SIGTERM below: the indexer ends it on the way out.
[ "$welcome" = "Welcome to Kestrun" ] || fail "welcome: $welcome"
[ "$version" = "4.2" ] || fail "version: $version"

config="$index/Config"
grep -q "<IndexerPID>$child</IndexerPID>" "$config" || fail "Config without the running pid"
grep -q '<IndexerPIDBootTime>' "$config" || fail "Config without the boot time"
grep -q '<IndexerPIDLastTime>' "$config" || fail "Config without the last time"
[ -e "$index/Contents/PkgInfo" ] || fail "no PkgInfo"

# A second indexer on the same index refuses to start and leaves the first one's record.
write_params "$work/run/params2" "$index" 0 0
: >"$work/run/results2"
set +e
timeout 30 "$indexer" "$work/run/params2" "$work/run/results2" >>"$work/indexer.out" 2>&1
status=$?
set -e
[ "$status" -eq 1 ] || fail "second indexer: exit status $status"
second=$(od -An -j8 -N8 -tx1 "$work/run/results2" | tr -d ' \n')
[ "$second" = "496e647800000009" ] || fail "second indexer: first level $second, not Indx 9"
grep -q "<IndexerPID>$child</IndexerPID>" "$config" || fail "the second indexer removed the pid"
grep -q '<ConsecutiveUnexpectedStops>0</ConsecutiveUnexpectedStops>' "$config" ||
  fail "the second indexer counted the running one as stopped"

kill -TERM "$child"
for _ in $(seq 200); do kill -0 "$child" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$child" 2>/dev/null || fail "SIGTERM did not stop the indexer"
wait "$child" || fail "exit status $? after SIGTERM"
child=
IFS= read -r -t 5 _ <&3 && fail "the open connection got data instead of its end"
exec 3>&-
log="$index/KestrunIndexer.log"
grep -q "SIGTERM (pid=" "$log" || fail "no SIGTERM line"
grep -q "Stopping Indexer (pid=" "$log" || fail "no stopping line"
! grep -q '<IndexerPID>' "$config" || fail "the pid stayed in Config after an orderly stop"
grep -q '<ConsecutiveUnexpectedStops>0</ConsecutiveUnexpectedStops>' "$config" ||
  fail "unexpected stops after an orderly stop"

# 3. kill -9, then a new start: one unexpected stop counted.
write_params "$params" "$index" 0 0
: >"$results"
"$indexer" "$params" "$results" >>"$work/indexer.out" 2>&1 &
child=$!
wait_for reported || fail "no results file at the second start"
kill -KILL "$child"
wait "$child" 2>/dev/null || true
child=
grep -q '<IndexerPID>' "$config" || fail "a killed indexer left no pid (nothing to count)"
write_params "$params" "$index" 0 0
: >"$results"
"$indexer" "$params" "$results" >>"$work/indexer.out" 2>&1 &
child=$!
wait_for reported || fail "no results file at the third start"
grep -q '<ConsecutiveUnexpectedStops>1</ConsecutiveUnexpectedStops>' "$config" ||
  fail "the kill was not counted as an unexpected stop"
kill -TERM "$child"
wait "$child" || fail "exit status $? after the second SIGTERM"
child=

# 4. An index in a missing folder: the error chain in the results file, a failure status.
write_params "$params" "$work/missing/Other.ksindex" 0 0
: >"$results"
set +e
timeout 30 "$indexer" "$params" "$results" >>"$work/indexer.out" 2>&1
status=$?
set -e
[ "$status" -eq 1 ] || fail "missing folder: exit status $status"
[ "$(level_count "$results")" -ge 1 ] || fail "missing folder: no error chain"
# The first level: class "Indx", what 6, when 1.
first=$(od -An -j8 -N16 -tx1 "$results" | tr -d ' \n')
[ "${first:0:8}" = "496e6478" ] || fail "first level class ${first:0:8}"
[ "${first:8:8}" = "00000006" ] || fail "first level what ${first:8:8}"
[ "${first:16:8}" = "00000001" ] || fail "first level when ${first:16:8}"
grep -q "Indexer::Run preamble" "$XDG_DATA_HOME/Kestrun Server/KestrunIndexer temp.log" ||
  fail "the start-up failure is not in the temporary log"
# 5. An encryption password that does not decrypt (the shared key differs) never opens the
# index without its encryption: the start-up fails with "Indx" 8.
printf '%s\n' "$work/KSFileCrawler" "$work/KSFileExtractor" 1 "$index" 0 0 7 "Test Index" "" \
  "not-our-form" >"$params"
: >"$results"
set +e
timeout 30 "$indexer" "$params" "$results" >>"$work/indexer.out" 2>&1
status=$?
set -e
[ "$status" -eq 1 ] || fail "undecryptable password: exit status $status"
first=$(od -An -j8 -N8 -tx1 "$results" | tr -d ' \n')
[ "$first" = "496e647800000008" ] || fail "undecryptable password: first level $first"
[ ! -e "$params" ] || fail "the parameters file with the bad secret was kept"
echo "indexer-process-test: ok"
