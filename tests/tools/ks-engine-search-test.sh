#!/usr/bin/env bash
# Search strings from outside: a fixture folder indexed with ks-engine, then a table of
# search strings, each with exactly the files it must find (or a parse error), through
# ks-engine search (the parser, SearchIndex and the regex and exact-string passes); then a
# pattern that backtracks without end is stopped by --timeout. Every wait is bounded.
#
# usage: ks-engine-search-test.sh ks-engine
set -euo pipefail
tool=$(realpath "$1")
. "$(dirname "$0")/test-common.sh" ks-engine-search
run() { timeout 60 "$tool" "$@"; }

docs="$work/docs"
mkdir -p "$docs"
printf 'The quick brown fox jumps over the lazy dog\n' >"$docs/a.txt"
printf 'A quick red fox\n' >"$docs/b.txt"
printf 'Brown bears eat honey. src/main.c is the entry point\n' >"$docs/c.txt"
printf 'Été comme hiver, l'\''été dure\n' >"$docs/d.txt"
printf 'The dog sleeps; the fox runs\n' >"$docs/e.txt"
printf '\xef\xac\x81le system notes\n' >"$docs/f.txt"   # the "fi" ligature
printf '\xef\xbd\xb6\xef\xbe\x80\xef\xbd\xb6\xef\xbe\x85 in half width\n' >"$docs/g.txt"
printf 'run /usr/bin/env python here\n' >"$docs/h.txt"
index="$work/Search.ksindex"
run create "$index"
run add "$index" "$docs" >/dev/null

# STRING ;; the files found, by letter, sorted ("-" none, "error" a parse error).
cases=$(cat <<'TABLE'
fox ;; a b e
quick fox ;; a b
Quick FOX ;; a b
"quick brown" ;; a
"brown quick" ;; -
"brown quick"~1 ;; a
"fox lazy"~3 ;; a
fox -quick ;; e
fox NOT quick ;; e
bears OR dog ;; a c e
bears | honey ;; c
qui* ;; a b
/qu.ck/ ;; a b
-/qu.ck/ fox ;; e
src/main.c ;; c
/usr/bin ;; h
été ;; d
Été ;; d
`lazy dog` ;; a
`azy do` ;; -
`{u}azy do` ;; a
`{c}THE LAZY` ;; a
`{cd}ete comme` ;; d
`{m}file system` ;; f
`{k}カタカナ` ;; g
`{b}quick  brown` ;; a
`lazy ;; error
`{z}lazy` ;; error
/(unclosed/ ;; error
TABLE
)
while IFS= read -r row; do
  string=${row% ;; *}
  expected=${row##* ;; }
  status=0
  out=$(run search "$index" "$string" 2>"$work/err") || status=$?
  if [ "$expected" = error ]; then
    [ "$status" -eq 2 ] || fail "'$string': status $status, not a parse error"
    continue
  fi
  [ "$status" -le 1 ] || fail "'$string': status $status: $(cat "$work/err")"
  found=$(printf '%s\n' "$out" | cut -f3 | sed -n 's:.*/\([a-z]\)\.txt$:\1:p' | sort | tr '\n' ' ' |
          sed 's/ $//')
  [ -n "$found" ] || found=-
  [ "$found" = "$expected" ] || fail "'$string' found '$found', expected '$expected'"
done <<<"$cases"

# Ranks: in 0..1, best first; an unranked list (a pattern alone) says -1.
run search "$index" fox | awk -F'\t' 'NR > 1 && $2 > prev { exit 1 } { if ($2 < 0 || $2 > 1) exit 1; prev = $2 }' ||
  fail "ranks not in 0..1 best first: $(run search "$index" fox)"
run search "$index" '/fox/' | awk -F'\t' '$2 != -1 { exit 1 }' || fail "an unranked list has ranks"

# Excerpts: the contents around what the string finds, cut with "…"; suggestions: the
# index's near words, most frequent first.
id_a=$(run find "$index" "$docs/a.txt")
[ "$(run excerpt "$index" "$id_a" lazy)" = "The quick brown fox jumps over the lazy dog" ] ||
  fail "excerpt: $(run excerpt "$index" "$id_a" lazy)"
short=$(run --words 3 excerpt "$index" "$id_a" lazy)
[[ "$short" == *lazy* && "$short" == *…* ]] || fail "a short excerpt: '$short'"
! run excerpt "$index" 9999 lazy >/dev/null 2>&1 || fail "an excerpt of a missing document"
[ "$(run suggest "$index" quik | head -n 1)" = quick ] || fail "suggest quik: $(run suggest "$index" quik)"
[ "$(run --distance 1 suggest "$index" fix | head -n 1)" = fox ] || fail "suggest fix: $(run suggest "$index" fix)"
! run --distance 0 suggest "$index" zzzz >/dev/null || fail "a suggestion for nothing near"

# A pattern that backtracks without end on every document: --timeout stops the search
# (status 2 with the reason); without it, the pattern's limits end each document.
slow="$work/slow"
mkdir -p "$slow"
line="$(printf 'x%.0s' $(seq 1 40)) y"
for ((i = 0; i < 4000; i++)); do printf '%s\n' "$line" >"$slow/s$i.txt"; done
slowindex="$work/Slow.ksindex"
run create "$slowindex"
run add "$slowindex" "$slow" >/dev/null
start=$(date +%s%N)
status=0
run --timeout 0.5 search "$slowindex" '/(x+x+)+y/' >/dev/null 2>"$work/err" || status=$?
elapsed=$((($(date +%s%N) - start) / 1000000))
[ "$status" -eq 2 ] || fail "a stopped search gave status $status: $(cat "$work/err")"
[ -s "$work/err" ] || fail "a stopped search gave no reason"
[ "$elapsed" -lt 2000 ] || fail "the stop took $elapsed ms"
few="$work/few"
mkdir -p "$few"
for ((i = 0; i < 20; i++)); do printf '%s\n' "$line" >"$few/s$i.txt"; done
run create "$work/Few.ksindex"
run add "$work/Few.ksindex" "$few" >/dev/null
start=$(date +%s%N)
status=0
timeout 10 "$tool" search "$work/Few.ksindex" '/(x+x+)+y/' >/dev/null 2>&1 || status=$?
[ "$status" -le 1 ] || fail "20 backtracking documents: status $status (124: not within 10 s)"
echo "ks-engine-search: all checks passed"
