#!/usr/bin/env bash
# The document requests from outside: an index package whose engine index ks-engine builds
# from a few real files, with settings that list their folder; KSServerStarter started with
# a first administrator and "-launch" serves it through the indexer it launches.
# docs-client.py asks for the documents' data, excerpts, Spotlight attributes and contents
# over a real connection; then alpha.txt is rewritten and the indexer's own update gives it
# a new id, and the client's stale id must still answer the file's new text. The indexer
# and the daemon are stopped with SIGTERM. Every wait is bounded.
#
# usage: docs-session-test.sh KSServerStarter kstool ks-crypt ks-engine [python3]
set -euo pipefail
starter=$1 kstool=$2 kscrypt=$3 ksengine=$4 python=${5:-python3}
client="$(cd "$(dirname "$0")" && pwd)/docs-client.py"
. "$(dirname "$0")/test-common.sh" docs-session-test
. "$(dirname "$0")/index-session-common.sh"
cleanup() {
  kill_index_daemon
  if [ "$1" -ne 0 ] && [ -f "${indexer_log:-}" ]; then tail -n 30 "$indexer_log" >&2; fi
}

root="$work/docs"
orphan_lines() { grep -c "Removing [0-9]* orphan documents" "$indexer_log" || true; }
crawl_steps() { grep -c '<CrawlerQueueItem>' "$config" || true; }
idle() {
  [ "$(crawl_steps)" -eq 0 ] || return 1
  index_status "$work/idle" || return 1
  [ "$(value Status "$work/idle")" = 100 ]
}
ask() {  # before|after
  printf '%s\n' "$admin_password" | timeout 120 "$python" "$client" --port "$qport" \
    --user admin --password-stdin --root "$root" --state "$work/state.json" "$1" ||
    fail "the documents client found a mismatch ($1)"
}
update() {
  local before
  before=$(orphan_lines)
  printf '<KestrunAdmin><UpdateIndex><Tag>1</Tag></UpdateIndex></KestrunAdmin>\n' \
    >"$work/update.xml"
  as_admin "$work/update.xml" >"$work/update.out" || fail "UpdateIndex failed"
  updated() { [ "$(orphan_lines)" -gt "$before" ]; }
  wait_for 300 updated || fail "the update did not end"
  wait_for 300 idle || fail "the index did not become idle after its update"
}

# ---- The fixture (the words are those docs-client.py expects) ----------------------------
mkdir -p "$root"
printf 'one two three four five six seven eight nine ten zebra eleven twelve thirteen %s\n' \
  'fourteen fifteen sixteen seventeen eighteen nineteen twenty zebra end' >"$root/alpha.txt"
printf 'beta lantern zebra\n' >"$root/beta.txt"
printf 'gamma meadow\n' >"$root/gamma.txt"
touch -d '2021-03-04 05:06:07 UTC' "$root"/*.txt

engine_index "$root"

start_index_daemon
ask before

# ---- alpha.txt re-indexed by the indexer: a new id, the client's old one stale ----------
printf 'renewed zebra words\n' >"$root/alpha.txt"
touch -d '2024-05-06 07:08:09 UTC' "$root/alpha.txt"
update
"$ksengine" --fields 1 search "$index" renewed | cut -f3 >"$work/renewed"
[ "$(cat "$work/renewed")" = "$root/alpha.txt" ] ||
  fail "the update did not index the new text: $(cat "$work/renewed")"
ask after

kill -0 "$indexer" 2>/dev/null || fail "the indexer died"
stop_index_daemon
if grep -q 'Sanitizer' "$work/daemon.out"; then
  cat "$work/daemon.out" >&2
  fail "a sanitizer reported a fault"
fi
echo "docs-session-test: all checks passed"
