#!/usr/bin/env bash
# ks-engine from outside: a folder of 1,000 small text files (with a binary file and a
# symbolic link that must not become documents) is indexed, counted, looked up by path,
# partly removed, added again, archived, compacted and checked; an encrypted index wants
# its password.
# Every step is bounded in time.
set -euo pipefail
tool=$(realpath "$1")
. "$(dirname "$0")/test-common.sh" ks-engine

run() { timeout 120 "$tool" "$@"; }
stat_of() { run stats "$index" | sed -n "s/^$1: //p"; }

docs="$work/docs"
words=(alpha bravo charlie delta echo foxtrot golf hotel india juliett kilo lima mike
       november oscar papa quebec romeo sierra tango uniform victor whiskey xray yankee)
for ((i = 0; i < 1000; i++)); do
  folder="$docs/group-$((i % 10))/part-$((i % 3))"
  [ -d "$folder" ] || mkdir -p "$folder"
  printf 'Report %d about %s and %s.\nThe %s team met the %s team on day %d.\n' \
    "$i" "${words[i % 25]}" "${words[(i * 7) % 25]}" "${words[(i * 3) % 25]}" \
    "${words[(i * 11) % 25]}" "$i" >"$folder/report-$i.txt"
done
printf '\x00\x01\x02binary\xff\xfe' >"$docs/group-0/image.bin"
ln -s "$docs/group-1/part-1/report-1.txt" "$docs/group-2/link-to-report.txt"
[ "$(find "$docs" -type f -name 'report-*.txt' | wc -l)" -eq 1000 ] || fail "corpus not made"

index="$work/Test.ksindex"
run create "$index"
! run create "$index" 2>/dev/null || fail "create replaced an existing index"
run add "$index" "$docs" >"$work/add.out"

[ "$(stat_of documents)" = 1000 ] || fail "expected 1000 documents: $(run stats "$index")"
[ "$(stat_of 'obsolete documents')" = 0 ] || fail "obsolete documents after a first add"
[ "$(stat_of 'active documents')" = 1000 ] || fail "active documents after a first add"
[ "$(stat_of 'distinct words')" -gt 0 ] || fail "no words counted"
[ "$(stat_of 'index size')" -gt 0 ] || fail "no index size"

target="$docs/group-7/part-0/report-237.txt"
[ -f "$target" ] || fail "test corpus layout changed"
id=$(run find "$index" "$target")
[[ "$id" =~ ^[0-9]+$ ]] || fail "find printed '$id'"
other=$(run find "$index" "$docs/group-8/part-1/report-238.txt")
[ "$other" != "$id" ] || fail "two paths found the same document"
# A relative spelling of the path names the same document.
[ "$(cd "$docs/group-7" && run find "$index" part-0/../part-0/report-237.txt)" = "$id" ] ||
  fail "relative path not resolved"
! run find "$index" "$docs/group-7/part-0/report-9999.txt" >/dev/null || fail "found a missing path"
! run find "$index" "$docs/group-0/image.bin" >/dev/null || fail "a binary file was indexed"
! run find "$index" "$docs/group-2/link-to-report.txt" >/dev/null || fail "a link was indexed"

run remove "$index" "$target"
! run find "$index" "$target" >/dev/null || fail "removed document still found"
[ "$(stat_of 'obsolete documents')" = 1 ] || fail "expected 1 obsolete: $(run stats "$index")"
[ "$(stat_of 'active documents')" = 999 ] || fail "expected 999 active documents"
! run remove "$index" "$target" 2>/dev/null || fail "removing a missing document succeeded"
[ "$(run find "$index" "$docs/group-8/part-1/report-238.txt")" = "$other" ] ||
  fail "a neighbour moved or vanished"

run commit "$index"
[ "$(stat_of 'active documents')" = 999 ] || fail "commit lost documents"

# docs: one line per active document in id order, its record's size, date and path; the
# removed one is gone.
run docs "$index" >"$work/docs.out"
[ "$(wc -l <"$work/docs.out")" -eq 999 ] || fail "docs listed $(wc -l <"$work/docs.out") documents"
cut -f1 "$work/docs.out" | sort -n -c || fail "docs not in id order"
! grep -q "	$target\$" "$work/docs.out" || fail "docs lists the removed document"
neighbour="$docs/group-8/part-1/report-238.txt"
expected=$(printf '%s\t%s\t%s\t%s' "$other" "$(stat -c %s "$neighbour")" \
  "$(stat -c %Y "$neighbour")" "$neighbour")
grep -qxF "$expected" "$work/docs.out" || fail "docs: no line '$expected'"

# search: the documents holding a word, in the fields asked for; a word is found as
# indexing cut it (any case), never as part of a longer word.
grep -rlw --include='report-*.txt' quebec "$docs" | sort >"$work/quebec.expected"
run search "$index" Quebec | cut -f3 | sort >"$work/quebec.found"
cmp -s "$work/quebec.expected" "$work/quebec.found" ||
  fail "search quebec: $(diff "$work/quebec.expected" "$work/quebec.found" | head -5)"
[ -s "$work/quebec.found" ] || fail "search found no quebec"
[ "$(run --fields 0x2 search "$index" report | wc -l)" -eq 999 ] || fail "file-name search"
[ "$(run --fields 1 search "$index" report-237 | cut -f3)" = "" ] || fail "removed document found"
[ "$(run --fields 1 search "$index" report-238 | cut -f3)" = "$neighbour" ] ||
  fail "a two-word search did not find the one file holding both"
! run --fields 0x4 search "$index" quebec >/dev/null || fail "content word found in folder names"
! run search "$index" queb >/dev/null || fail "part of a word found"
for mask in 0 0x200 x 12345678901; do
  ! run --fields "$mask" search "$index" quebec >/dev/null 2>&1 || fail "field mask $mask accepted"
done

# Adding the folder again replaces each file's document instead of doubling it.
run add "$index" "$docs" >"$work/again.out"
grep -qx 'added: 1' "$work/again.out" || fail "re-add: $(cat "$work/again.out")"
grep -qx 'replaced: 999' "$work/again.out" || fail "re-add: $(cat "$work/again.out")"
[ "$(stat_of 'active documents')" = 1000 ] || fail "re-add left $(stat_of 'active documents')"
[ "$(stat_of 'obsolete documents')" = 1000 ] || fail "replaced documents not obsolete"
[ "$(run find "$index" "$target")" -gt "$other" ] || fail "re-added document kept its old id"

# An archive of the index; compaction drops the obsolete documents and keeps every id.
run archive "$index" >"$work/archive.out"
grep -qx "archive: $work/Test.ksarchive" "$work/archive.out" || fail "archive: $(cat "$work/archive.out")"
[ "$(head -c 8 "$work/Test.ksarchive")" = KSARCHIV ] || fail "archive is not an archive"
[ "$(stat -c %s "$work/Test.ksarchive")" -gt 10000 ] || fail "archive too small"
run archive "$index" "$work/copy.ksarchive" >/dev/null
[ -s "$work/copy.ksarchive" ] || fail "archive to a chosen path"
kept=$(run find "$index" "$target")
run compact "$index" >/dev/null
[ "$(stat_of 'obsolete documents')" = 0 ] || fail "compaction kept obsolete documents"
[ "$(stat_of 'active documents')" = 1000 ] || fail "compaction lost documents"
[ "$(run find "$index" "$target")" = "$kept" ] || fail "compaction changed an id"

# record: the indexer's fields of a file ks-engine indexed; a dot name is not visible.
mkdir -p "$work/extra"
printf 'plain\n' >"$work/extra/plain.txt"
printf 'hidden\n' >"$work/extra/.hidden.txt"
touch -d '2040-06-01 12:00:00 UTC' "$work/extra/plain.txt"
run add "$index" "$work/extra" >/dev/null
run record "$index" "$work/extra/plain.txt" >"$work/record.out"
for line in "path: $work/extra/plain.txt" "modified: 2040-06-01T12:00:00Z" "size: 6" \
            "contents: yes" "visible: yes" "document date: none"; do
  grep -qxF "$line" "$work/record.out" || fail "record: no line '$line' in $(cat "$work/record.out")"
done
grep -q '^created: [0-9-]*T[0-9:]*Z$' "$work/record.out" || fail "record: no created date"
run record "$index" "$work/extra/.hidden.txt" | grep -qx 'visible: no' || fail "a dot name is visible"
! run record "$index" "$work/extra/missing.txt" 2>/dev/null || fail "record of a missing document"
# terms: the index's own terms with their document counts.
[ "$(run terms "$index" XNplain)" = "$(printf 'XNplain\t1')" ] || fail "terms: $(run terms "$index" XNplain)"
[ "$(run terms "$index" XCquebec | cut -f2)" = "$(wc -l <"$work/quebec.found")" ] ||
  fail "terms: quebec's count differs from the search"
! run terms "$index" XNnosuchword >/dev/null || fail "terms found a missing word"

# check: a consistent index says so; a counter that does not agree with what the index
# holds is a problem (status 1); shards apart, as a commit that stopped between two leaves
# them, are settled by the check's writable open.
[ "$(run check "$index")" = consistent ] || fail "check: $(run check "$index")"
sharded="$work/Sharded.ksindex"
run --shards 3 add "$sharded" "$docs/group-4" >/dev/null
[ -d "$sharded/Database/2" ] && [ ! -d "$sharded/Database/3" ] ||
  fail "add --shards 3 made $(ls "$sharded/Database")"
[ "$(run stats "$sharded" | sed -n 's/^documents: //p')" = 100 ] || fail "add to a new index"
for shard in "$sharded"/Database/*; do xapian-metadata set "$shard" ks.size.contents 5; done
status=0
run check "$sharded" >"$work/check.out" || status=$?
[ "$status" = 1 ] && grep -q "^the stored texts take [0-9]* bytes, the counter says 5$" \
  "$work/check.out" || fail "check of a wrong counter: status $status, $(cat "$work/check.out")"
xapian-metadata set "$sharded/Database/1" ks.batch 9
[ "$(run check "$sharded")" = consistent ] || fail "check after settling: $(run check "$sharded")"
! run --shards 0 create "$work/None.ksindex" 2>/dev/null || fail "--shards 0 accepted"

# An encrypted index opens only with its password, read from standard input.
secret="$work/Secret.ksindex"
printf 'pass word\n' | run --password-stdin create "$secret"
printf 'pass word\n' | run --password-stdin add "$secret" "$docs/group-3" >/dev/null
! run stats "$secret" >/dev/null 2>&1 || fail "encrypted index opened without password"
! printf 'wrong\n' | run --password-stdin stats "$secret" >/dev/null 2>&1 ||
  fail "encrypted index opened with a wrong password"
[ "$(printf 'pass word\n' | run --password-stdin stats "$secret" | sed -n 's/^documents: //p')" = 100 ] ||
  fail "encrypted index lost documents"
printf 'pass word\n' | run --password-stdin find "$secret" "$docs/group-3/part-0/report-3.txt" \
  >/dev/null || fail "find in an encrypted index"

! run stats "$work/missing.ksindex" 2>/dev/null || fail "stats of a missing index succeeded"
! run bogus "$index" 2>/dev/null || fail "unknown command accepted"
echo "ks-engine: all checks passed"
