#!/usr/bin/env bash
# Indexing from outside: a daemon-launched index gets one location over a generated tree
# ("SetSettings"), indexes it, and is updated after files are touched, deleted, renamed and
# added ("UpdateIndex"), after deletions inside one folder ("UpdatePath"), with its
# location folder moved away, and while its crawler is killed in the middle of a large
# update. What the index holds is read back with ks-engine. Every wait is bounded.
#
# usage: indexing-session-test.sh KSServerStarter kstool ks-crypt ks-engine
set -euo pipefail
starter=$1 kstool=$2 kscrypt=$3 ksengine=$4
. "$(dirname "$0")/test-common.sh" indexing-session-test
. "$(dirname "$0")/index-session-common.sh"
cleanup() { kill_index_daemon; }

tree="$work/tree"
docs_of() { "$ksengine" docs "$index"; }
names_with() { "$ksengine" --fields 0x2 search "$index" "$1" | cut -f3 | sort || true; }
crawl_steps() { grep -c '<CrawlerQueueItem>' "$config" || true; }
# Idle: nothing queued, nothing crawled, the status snapshot at 100.
idle() {
  [ "$(crawl_steps)" -eq 0 ] || return 1
  index_status "$work/idle" || return 1
  [ "$(value Status "$work/idle")" = 100 ]
}
orphan_lines() { grep -c "Removing [0-9]* orphan documents" "$indexer_log" || true; }
# What a walk of the tree reports: everything below the root but dot items and the
# ignored folder.
expected_entries() {
  find "$tree" -mindepth 1 \( -name '.*' -o -path "$tree/ignored" \) -prune -o -print | wc -l
}
admin_command() {  # name [children]
  printf '<KestrunAdmin><%s><Tag>1</Tag>%s</%s></KestrunAdmin>\n' "$1" "${2:-}" "$1" \
    >"$work/command.xml"
  as_admin "$work/command.xml" >"$work/command.out" || fail "$1 failed"
  grep -q '<Success>true</Success>' "$work/command.out" || fail "$1 refused: $(cat "$work/command.out")"
}

# ---- The tree --------------------------------------------------------------------------
mkdir -p "$tree"/{data,sub/deep,bulk,ignored,.git}
for name in report.txt Report-final.txt MyReport2021.txt annualReportCard.md reporting.txt \
            reports.txt XMLParser.h notes.txt "data/Quarterly Report.odt" data/budget.ods \
            sub/deep/reportage.txt ignored/report.txt ignored/other.txt .hidden.txt \
            .git/config .git/HEAD; do
  printf 'text of %s\n' "$name" >"$tree/$name"
done
for i in $(seq -w 1 12); do printf 'sub %s\n' "$i" >"$tree/sub/f$i.txt"; done
for i in $(seq -w 1 20); do printf 'bulk %s\n' "$i" >"$tree/bulk/b$i.txt"; done
# A Korean name as some file systems hand it over: decomposed into its jamo.
hangul=$(python3 -c 'import unicodedata; print(unicodedata.normalize("NFD", "보고서") + ".txt")')
[ "${#hangul}" -gt 7 ] || fail "the Hangul name is not decomposed"
printf 'korean\n' >"$tree/$hangul"
printf 'later\n' >"$tree/future.txt"
touch -d '2040-06-01 12:00:00 UTC' "$tree/future.txt"
truncate -s 3G "$tree/big.bin"
ln -s . "$tree/loop"
[ "$(stat -c %Y "$tree/future.txt")" -gt 2147483647 ] || fail "the file system cannot date 2040"

# ---- A daemon-launched index with one location -------------------------------------------
start_index_daemon
wait_for idle || fail "the new index never became idle"
cat >"$work/settings.xml" <<XML
<KestrunAdmin><SetSettings><Tag>1</Tag><IndexSettings>
  <StoreContents>true</StoreContents><StoreRawFiles>false</StoreRawFiles>
  <IndexedLocations><Location>
    <Enabled>true</Enabled><Path>$tree</Path>
    <IgnoredFolders><Path>$tree/ignored</Path></IgnoredFolders>
    <FileTypes>1048575</FileTypes><IndexInvisibleFlags>2</IndexInvisibleFlags>
    <CustomLocationVersion>1</CustomLocationVersion>
  </Location></IndexedLocations>
</IndexSettings></SetSettings></KestrunAdmin>
XML
as_admin "$work/settings.xml" >"$work/settings.out" || fail "SetSettings failed"
grep -q '<Success>true</Success>' "$work/settings.out" || fail "SetSettings: $(cat "$work/settings.out")"
wait_for 600 idle || fail "the first indexing did not end: $(tail -5 "$indexer_log")"

expected=$(expected_entries)
index_status "$work/status1"
[ "$(value DocumentCount "$work/status1")" = "$expected" ] ||
  fail "DocumentCount $(value DocumentCount "$work/status1"), expected $expected"
docs_of >"$work/docs1"
[ "$(wc -l <"$work/docs1")" -eq "$expected" ] || fail "ks-engine lists $(wc -l <"$work/docs1") documents"
! grep -q -e '/\.hidden' -e '/\.git' -e "$tree/ignored" "$work/docs1" || fail "dot items or the ignored folder indexed"
grep -qxF "$(printf '%s\t%s\t%s' "$(stat -c %s "$tree/future.txt")" \
  "$(stat -c %Y "$tree/future.txt")" "$tree/future.txt")" <(cut -f2- "$work/docs1") ||
  fail "the 2040 date is not kept: $(grep future "$work/docs1")"
grep -qxF "$(printf '3221225472\t%s\t%s' "$(stat -c %Y "$tree/big.bin")" "$tree/big.bin")" \
  <(cut -f2- "$work/docs1") || fail "the 3 GiB size is not kept: $(grep big.bin "$work/docs1")"

# Names: "report" as a word or a camel-case part, nowhere else.
printf '%s\n' "$tree/MyReport2021.txt" "$tree/Report-final.txt" "$tree/annualReportCard.md" \
  "$tree/data/Quarterly Report.odt" "$tree/report.txt" | sort >"$work/report.expected"
names_with report >"$work/report.found"
cmp -s "$work/report.expected" "$work/report.found" ||
  fail "names with report: $(diff "$work/report.expected" "$work/report.found")"
[ "$(names_with parser)" = "$tree/XMLParser.h" ] || fail "parser found: $(names_with parser)"
[ "$(names_with 고)" = "$tree/$hangul" ] || fail "the Hangul syllable found: $(names_with 고)"

# ---- Touch 10, delete 5, rename 1, add 7, then "UpdateIndex" -----------------------------
for i in 01 02 03 04 05 06 07 08 09 10; do touch -d '2031-03-04 05:06:07 UTC' "$tree/bulk/b$i.txt"; done
rm "$tree"/bulk/b1[1-5].txt
mv "$tree/bulk/b16.txt" "$tree/bulk/b16-renamed.txt"
for i in 1 2 3 4 5 6 7; do printf 'new %s\n' "$i" >"$tree/bulk/new$i.txt"; done
before=$(orphan_lines)
admin_command UpdateIndex
ran() { [ "$(orphan_lines)" -gt "$before" ]; }
wait_for 600 ran || fail "the update pruned nothing: $(tail -5 "$indexer_log")"
wait_for 600 idle || fail "the update did not end"
grep -q "Removing 6 orphan documents (" "$indexer_log" || fail "$(grep orphan "$indexer_log")"
docs_of >"$work/docs2"
[ "$(wc -l <"$work/docs2")" -eq $((expected + 2)) ] || fail "after the update: $(wc -l <"$work/docs2")"
index_status "$work/status2"
[ "$(value DocumentCount "$work/status2")" = $((expected + 2)) ] || fail "DocumentCount after the update"
touched=$(date -d '2031-03-04 05:06:07 UTC' +%s)
for i in 01 02 03 04 05 06 07 08 09 10; do
  awk -F'\t' -v p="$tree/bulk/b$i.txt" '$4 == p { print $3 }' "$work/docs2" | grep -qx "$touched" ||
    fail "b$i.txt does not show its new date"
done
# Untouched files keep their documents.
for name in b17.txt b20.txt; do
  [ "$(grep -F "$tree/bulk/$name" "$work/docs1")" = "$(grep -F "$tree/bulk/$name" "$work/docs2")" ] ||
    fail "$name changed in the index"
done
[ "$(grep -F "	$tree/report.txt" "$work/docs1" | cut -f1)" = \
  "$(grep -F "	$tree/report.txt" "$work/docs2" | cut -f1)" ] || fail "report.txt changed its id"
! grep -q "$tree/bulk/b1[1-6].txt" "$work/docs2" || fail "deleted or renamed files stayed"
grep -qF "$tree/bulk/b16-renamed.txt" "$work/docs2" || fail "the renamed file is missing"

# ---- "UpdatePath" of a folder prunes only inside it ---------------------------------------
rm "$tree"/sub/f0[1-3].txt "$tree/notes.txt"
admin_command UpdatePath "<Path>$tree/sub</Path>"
partial() { grep -q "Removing 3 orphan documents in $tree/sub (" "$indexer_log"; }
wait_for 600 partial || fail "no partial pruning: $(grep orphan "$indexer_log" | tail -2)"
wait_for 600 idle || fail "the single-path update did not end"
docs_of >"$work/docs3"
! grep -q "$tree/sub/f0[1-3].txt" "$work/docs3" || fail "the deleted files of the folder stayed"
grep -qF "$tree/notes.txt" "$work/docs3" || fail "a file outside the folder was pruned"
[ "$(wc -l <"$work/docs3")" -eq $((expected + 2 - 3)) ] || fail "after UpdatePath: $(wc -l <"$work/docs3")"

# ---- The location folder moved away: an update removes nothing ----------------------------
mv "$tree" "$work/tree-away"
before=$(orphan_lines)
admin_command UpdateIndex
wait_for 600 ran || fail "the update with the folder away did not end"
wait_for 600 idle || fail "the update with the folder away did not become idle"
docs_of >"$work/docs4"
cmp -s "$work/docs3" "$work/docs4" || fail "an update without its folder changed the index"
mv "$work/tree-away" "$tree"

# ---- The crawler killed during an update that adds 30,000 files ---------------------------
mkdir "$tree/many"
(cd "$tree/many" && for ((i = 0; i < 30000; i++)); do : >"m$i.dat"; done)
count_before=$(wc -l <"$work/docs4")
# notes.txt, deleted above, is pruned by this update.
gone_before=1
admin_command UpdateIndex
crawler=
crawling() {
  index_status "$work/crawling" || return 1
  [ "$(value Status "$work/crawling")" = 202 ] && [ "$(value ItemsDone "$work/crawling")" -ge 500 ] &&
    crawler=$(pgrep -P "$indexer" -x KSFileCrawler)
}
wait_for 600 crawling || fail "the large update never got going"
kill -KILL "$crawler"
exited() { grep -q "### The crawler has exited" "$indexer_log"; }
wait_for exited || fail "no crawler exit line"
# The point is saved once what came before it is committed, which takes its time.
resume_logged() { grep -q "will resume at path /" "$indexer_log"; }
wait_for 600 resume_logged || fail "no resume path: $(grep -A1 'has exited' "$indexer_log")"
wait_for 3000 idle || fail "the interrupted update did not end"
relaunched=$(pgrep -P "$indexer" -x KSFileCrawler || true)
[ -n "$relaunched" ] && [ "$relaunched" != "$crawler" ] || fail "no new crawler"
docs_of >"$work/docs5"
[ "$(grep -c "	$tree/many/m" "$work/docs5")" -eq 30000 ] ||
  fail "$(grep -c "	$tree/many/m" "$work/docs5") of 30000 new files indexed"
[ "$(wc -l <"$work/docs5")" -ge $((count_before + 30000 - gone_before)) ] || fail "documents lost"
! ls "$XDG_RUNTIME_DIR"/kestrun/KestrunCrawler* >/dev/null 2>&1 || fail "a hand-over file was left"

# ---- SIGTERM of the indexer ends its crawler ----------------------------------------------
kill -TERM "$indexer"
wait_for stopped "$indexer" || fail "the indexer did not stop on SIGTERM"
wait_for stopped "$relaunched" || fail "the crawler outlived its indexer"
kill -TERM "$daemon"
wait_for stopped "$daemon" || fail "the daemon did not stop on SIGTERM"
group=
echo "indexing-session-test: all checks passed"
