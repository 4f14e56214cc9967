#!/usr/bin/env bash
# The protocols as an outside client writer sees them: KSServerStarter started as README
# shows (a first administrator recorded with -quit, then -launch on a variable port), and
# doc-client.py, a client written from docs/wire-format.md alone, on the daemon's port and
# on the default index's query port, in the clear and under TLS. The daemon and the indexer
# it launched are stopped with SIGTERM (SIGKILL when that is not enough), every wait bounded.
#
# usage: doc-client-test.sh KSServerStarter ks-crypt [python3]
set -euo pipefail
starter=$1 kscrypt=$2 python=${3:-python3}
client="$(cd "$(dirname "$0")" && pwd)/doc-client.py"
. "$(dirname "$0")/test-common.sh" doc-client-test
daemon=
indexers=

gone() { ! kill -0 "$1" 2>/dev/null || grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
# SIGTERM, up to 15 s to end, then SIGKILL.
stop() {
  kill -TERM "$1" 2>/dev/null || return 0
  wait_for 150 gone "$1" || { echo "doc-client-test: pid $1 ignored SIGTERM" >&2; kill -KILL "$1" 2>/dev/null || true; }
}
indexer_pid() { sed -n 's:.*<IndexerPID>\([0-9]*\)</IndexerPID>.*:\1:p' "$config" 2>/dev/null | head -n 1; }
cleanup() {
  local status=$1 pid
  # The indexers are the daemon's children and outlive it: note them before it goes.
  if [ -n "$daemon" ]; then
    indexers="$indexers $(pgrep -P "$daemon" || true)"
    stop "$daemon"
  fi
  indexers="$indexers $(indexer_pid || true)"
  for pid in $(printf '%s\n' $indexers | sort -u); do stop "$pid"; done
  if [ "$status" -ne 0 ] && [ -f "$work/daemon.out" ]; then
    echo "--- daemon output" >&2; cat "$work/daemon.out" >&2
  fi
}

folder="$XDG_DATA_HOME/Kestrun Server"
settings="$folder/Kestrun Starter Settings.kssstg"
config="$folder/Main Index.ksindex/Config"
password='doc client pass'

encrypted=$(printf '%s\n' "$password" | "$kscrypt" encrypt)
timeout 20 "$starter" -login admin -pass "$encrypted" -port 0 -autostart 0 -quit \
  >"$work/daemon.out" 2>&1 || fail "the -quit run failed"

"$starter" -autostart 0 -launch >"$work/daemon.out" 2>&1 &
daemon=$!
running() { grep -q "<StarterPID>$daemon</StarterPID>" "$settings" 2>/dev/null &&
            grep -q '<StarterCurrentPort>[1-9]' "$settings"; }
wait_for 300 running || fail "the settings never recorded the running daemon and its port"
port=$(sed -n 's:.*<StarterCurrentPort>\([0-9]*\)</StarterCurrentPort>.*:\1:p' "$settings")

printf '%s\n' "$password" | timeout 120 "$python" "$client" --port "$port" --user admin \
  --password-stdin --data-folder "$folder" --daemon-pid "$daemon" ||
  fail "the client found a mismatch"

# Both stop on SIGTERM within the bound, the daemon first as an operator would.
indexer=$(indexer_pid)
[ -n "$indexer" ] || fail "Config records no IndexerPID"
pid=$daemon
daemon=
indexers="$indexers $indexer"
kill -TERM "$pid"
wait_for 150 gone "$pid" || { daemon=$pid; fail "the daemon did not stop on SIGTERM"; }
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "the daemon ended with status $status"
kill -0 "$indexer" 2>/dev/null || fail "the indexer $indexer stopped with the daemon"
kill -TERM "$indexer"
wait_for 150 gone "$indexer" || fail "the indexer did not stop on SIGTERM"
# The indexer writes to the daemon's output, which it inherited; under a sanitizer build
# that is where both programs' reports go.
if grep -q 'Sanitizer' "$work/daemon.out"; then
  cat "$work/daemon.out" >&2
  fail "a sanitizer reported a fault"
fi
echo "doc-client-test: all checks passed"
