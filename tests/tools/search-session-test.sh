#!/usr/bin/env bash
# Searching from outside: an index package whose engine index ks-engine builds from a
# fixture of real files (known words, dates set with touch -d, names with extensions and
# alternatives, files on which a pattern backtracks for a slow search), with index
# settings that list the fixture's folders and "LogQuery" on; KSServerStarter started with
# a first administrator and "-launch" serves it through the indexer it launches, with HOME
# set so that one folder lies under the indexer's home and a sibling folder only extends
# the home's name. An update by the indexer itself must leave every document as ks-engine
# wrote it. Then search-client.py searches over real connections (search-client.py says
# what it checks), and kstool's search command is run as an operator would. The indexer
# and the daemon are stopped with SIGTERM. Every wait is bounded.
#
# usage: search-session-test.sh KSServerStarter kstool ks-crypt ks-engine [python3]
set -euo pipefail
starter=$1 kstool=$2 kscrypt=$3 ksengine=$4 python=${5:-python3}
client="$(cd "$(dirname "$0")" && pwd)/search-client.py"
. "$(dirname "$0")/test-common.sh" search-session-test
. "$(dirname "$0")/index-session-common.sh"
cleanup() { kill_index_daemon; }

# The indexer's home: $work/al; "$work/alice" begins with its name but lies outside it.
export HOME="$work/al"
root="$HOME/docs" more="$HOME/docs-more" slow="$HOME/slow" sibling="$work/alice/docs"
user=reader refused=stranger user_password='reader pass'
orphan_lines() { grep -c "Removing [0-9]* orphan documents" "$indexer_log" || true; }
crawl_steps() { grep -c '<CrawlerQueueItem>' "$config" || true; }
idle() {
  [ "$(crawl_steps)" -eq 0 ] || return 1
  index_status "$work/idle" || return 1
  [ "$(value Status "$work/idle")" = 100 ]
}
ksq() { "$kstool" --query --port "$qport" "$@"; }
as_reader() { printf '%s\n' "$user_password" | ksq --login "$user" --password-stdin "$@"; }

# ---- The fixture (the names and words are those search-client.py expects) ----------------
# No folder inside a location: the indexer keeps a document for each folder it crawls,
# ks-engine for none, and the update below must leave ks-engine's documents as they are.
mkdir -p "$root" "$more" "$slow" "$sibling"
printf 'zebra lantern quartz\n' >"$root/alpha.txt"
printf 'Zebra orchid\n' >"$root/beta.txt"
printf 'lantern orchid meadow\n' >"$root/gamma.md"
printf 'quartz,meadow\n' >"$root/delta.csv"
printf 'harbor\n' >"$root/epsilon.txt"
for name in report-2020.txt report-2021.txt summary-2021.txt; do
  printf 'annual figures\n' >"$root/$name"
done
printf 'lantern deep\n' >"$more/nested.txt"
printf 'zebra sibling\n' >"$sibling/other.txt"
touch -d '2021-03-04 05:06:07 UTC' "$root/alpha.txt"
touch -d '2022-07-15 10:00:00 UTC' "$root/beta.txt"
touch -d '2023-01-10 08:30:00 UTC' "$root/gamma.md"
touch -d '2023-01-10 20:00:00 UTC' "$root/delta.csv"
touch -d '2023-01-11 00:00:00 UTC' "$root/epsilon.txt"
# Thirty x's, a blank and a y: (x+x+)+y runs into the engine's match limit on each file,
# some milliseconds apiece, so that a search over all of them lasts a few seconds.
run=$(printf 'x%.0s' $(seq 30))
for i in $(seq -w 1 150); do
  printf '%s y\n%s y\n' "$run" "$run" >"$slow/x$i.txt"
done

# ---- The index package: ks-engine's index, settings listing the folders ------------------
engine_index_options='<IndexerOptions><LogQuery>true</LogQuery></IndexerOptions>'
engine_index "$root" "$more" "$slow" "$sibling"
"$ksengine" docs "$index" >"$work/docs.built"
built=$(wc -l <"$work/docs.built")
[ "$built" -eq 160 ] || fail "ks-engine indexed $built files, not 160"

start_index_daemon
# A reader the index allows and a stranger it does not.
allow_readers "$user" "$user_password" "$refused"

# ---- The indexer's own update leaves ks-engine's documents as they are -------------------
before=$(orphan_lines)
printf '<KestrunAdmin><UpdateIndex><Tag>1</Tag></UpdateIndex></KestrunAdmin>\n' >"$work/update.xml"
as_admin "$work/update.xml" >"$work/update.out" || fail "UpdateIndex failed"
updated() { [ "$(orphan_lines)" -gt "$before" ]; }
wait_for 300 updated || fail "the update did not end: $(tail -5 "$indexer_log")"
wait_for 300 idle || fail "the index did not become idle after its update"
grep -q "Removing 0 orphan documents" "$indexer_log" || fail "$(grep orphan "$indexer_log")"
"$ksengine" docs "$index" >"$work/docs.updated"
cmp -s "$work/docs.built" "$work/docs.updated" ||
  fail "the indexer's update changed documents: $(diff "$work/docs.built" "$work/docs.updated")"
"$ksengine" --fields 1 search "$index" lantern | cut -f3 | sort >"$work/contents"
printf '%s\n' "$root/alpha.txt" "$root/gamma.md" "$more/nested.txt" | sort |
  cmp -s - "$work/contents" || fail "the update lost stored contents: $(cat "$work/contents")"

# ---- Searches over real connections ------------------------------------------------------
printf '%s\n' "$user_password" | timeout 120 "$python" "$client" --port "$qport" --user "$user" \
  --refused-user "$refused" --password-stdin --root "$root" --sibling "$sibling" --slow "$slow" \
  --home "$HOME" || fail "the search client found a mismatch"
kill -0 "$indexer" 2>/dev/null || fail "the indexer died"
! grep -q 'Too many exceptions' "$indexer_log" ||
  fail "the indexer counted client faults as its own"

# The query log of the client's first search (Config "LogQuery").
logged() { grep -qF 'files found for [-1] [includesAllWords] [zebra lantern];' "$indexer_log"; }
wait_for 50 logged || fail "no query log line: $(grep 'files found' "$indexer_log" | head -3)"
line='[0-9]+ of (up to )?[0-9]+ files found for \[-1\] \[includesAllWords\] \[zebra lantern\]; '
line+=' from [0-9a-f:.]*127\.0\.0\.1 in [0-9]+\.[0-9]{3} seconds$'
grep -qE "$line" "$indexer_log" ||
  fail "the query log line: $(grep -F '[zebra lantern]' "$indexer_log" | head -1)"

# ---- kstool search -----------------------------------------------------------------------
paths_in() { sed -n 's:.*<Path>\(.*\)</Path>.*:\1:p' "$1" | sort; }
as_reader search 'zebra lantern' >"$work/k1" || fail "kstool search failed: $(cat "$work/k1")"
[ "$(paths_in "$work/k1")" = "$root/alpha.txt" ] ||
  fail "kstool search 'zebra lantern': $(paths_in "$work/k1")"
grep -q '<FoundDocuments>' "$work/k1" || fail "kstool search printed no FoundDocuments"
as_reader search --or zebra harbor >"$work/k2" || fail "kstool search --or failed"
either=$(printf '%s\n' "$root/alpha.txt" "$root/beta.txt" "$root/epsilon.txt" "$sibling/other.txt" |
  sort)
[ "$(paths_in "$work/k2")" = "$either" ] ||
  fail "kstool search --or zebra harbor: $(paths_in "$work/k2")"
as_reader search zebra harbor >"$work/k3" || fail "kstool search of two strings failed"
[ -z "$(paths_in "$work/k3")" ] || fail "two strings are not joined by AND: $(paths_in "$work/k3")"
as_reader search --max 1 -- lantern -zebra >"$work/k4" || fail "kstool search --max 1 failed"
[ "$(paths_in "$work/k4" | wc -l)" -eq 1 ] &&
  [ "$(value LowRelevanceDocumentsCount "$work/k4")" = 1 ] ||
  fail "kstool search --max 1 lantern -zebra: $(cat "$work/k4")"
status=0
ksq search zebra >"$work/k5" 2>/dev/null || status=$?
[ "$status" -eq 2 ] && [ "$(value Error "$work/k5")" = 3005 ] ||
  fail "kstool search without a login: status $status, $(cat "$work/k5")"
status=0
ksq search >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "kstool search without a STRING gave status $status, not 1"

stop_index_daemon
# The indexer writes to the daemon's output, which it inherited; under a sanitizer build
# that is where both programs' reports go.
if grep -q 'Sanitizer' "$work/daemon.out"; then
  cat "$work/daemon.out" >&2
  fail "a sanitizer reported a fault"
fi
echo "search-session-test: all checks passed"
