#!/usr/bin/env bash
# Suggestions and the garbage-document report from outside: an index package whose engine
# index ks-engine builds from a fixture of real files (ordinary texts that share their words,
# and one file of random tokens), served by the indexer that KSServerStarter "-launch"
# starts, asked over real connections with kstool: "GetPartialWordSuggestions" and
# "GetQuerySuggestion" with their answers, an ask far past the caps that is still answered,
# and "FindGarbageDocuments" for an administrator (the file of random tokens, with a factor
# in (0, 1], and none of the ordinary files) and refused to a login without administrator
# rights. The indexer and the daemon are stopped with SIGTERM. Every wait is bounded.
#
# usage: suggest-session-test.sh KSServerStarter kstool ks-crypt ks-engine
set -euo pipefail
starter=$1 kstool=$2 kscrypt=$3 ksengine=$4
. "$(dirname "$0")/test-common.sh" suggest-session-test
. "$(dirname "$0")/index-session-common.sh"
cleanup() { kill_index_daemon; }

root="$HOME/docs"
user=reader user_password='reader pass'
ask() { # FILE.xml: the replies to a document sent after a login without administrator rights
  printf '%s\n' "$user_password" |
    "$kstool" --query --port "$qport" --login "$user" --password-stdin raw "$1"
}

# ---- The fixture --------------------------------------------------------------------------
mkdir -p "$root"
for name in report minutes budget; do
  printf 'annual zebra report budget meeting figures summary\n' >"$root/$name.txt"
done
printf 'zebra summary\n' >"$root/notes.txt"
# 300 tokens of twelve random letters, met in no other file (a fixed seed: the same file
# every run).
awk 'BEGIN { srand(20); for (i = 0; i < 300; i++) { t = "";
       for (j = 0; j < 12; j++) t = t sprintf("%c", 97 + int(rand() * 26)); print t } }' \
  >"$root/dump.bin.txt"

engine_index "$root"
start_index_daemon
allow_readers "$user" "$user_password"

# ---- Suggestions ---------------------------------------------------------------------------
cat >"$work/suggest.xml" <<'XML'
<KestrunQuery>
  <GetPartialWordSuggestions><Tag>1</Tag><PartialWord>zeb</PartialWord>
    <WordsStartingWith>true</WordsStartingWith><NbSuggestions>5</NbSuggestions>
  </GetPartialWordSuggestions>
  <GetPartialWordSuggestions><Tag>2</Tag><PartialWord>zebro</PartialWord>
    <WordsStartingWith>false</WordsStartingWith><WordsWithMaxEditDistance>1</WordsWithMaxEditDistance>
    <NbSuggestions>5</NbSuggestions></GetPartialWordSuggestions>
  <GetQuerySuggestion><Tag>3</Tag><Query><String>zebro</String></Query>
    <WordsWithMaxEditDistance>1</WordsWithMaxEditDistance></GetQuerySuggestion>
  <GetQuerySuggestion><Tag>4</Tag><Query><String>zebra</String></Query>
    <WordsWithMaxEditDistance>1</WordsWithMaxEditDistance></GetQuerySuggestion>
  <GetPartialWordSuggestions><Tag>5</Tag><PartialWord>zebro</PartialWord>
    <WordsStartingWith>true</WordsStartingWith><WordsWithMaxEditDistance>1000</WordsWithMaxEditDistance>
    <NbSuggestions>2000000000</NbSuggestions></GetPartialWordSuggestions>
</KestrunQuery>
XML
ask "$work/suggest.xml" >"$work/suggest.out" || fail "the suggestions failed: $(cat "$work/suggest.out")"
# One reply a line: the text between each reply's opening and closing element.
# A reply document on one line, without the blanks between elements.
flat() { tr -d '\n' <"$1" | sed 's:>[[:space:]]*<:><:g'; }
# The text of one reply, from its opening element to the end of its children.
reply() { flat "$work/suggest.out" | grep -o "<$1><Tag>$2</Tag>.*</$1>" | sed "s:</$1>.*::"; }
reply PartialWordSuggestions 1 | grep -q '<Suggestion>zebra</Suggestion>' ||
  fail "\"zeb\" starting with: $(reply PartialWordSuggestions 1)"
reply PartialWordSuggestions 2 | grep -q '<Suggestion>zebra</Suggestion>' ||
  fail "\"zebro\" at distance 1: $(reply PartialWordSuggestions 2)"
[ "$(reply QuerySuggestion 3)" = \
  "<QuerySuggestion><Tag>3</Tag><BadWord>zebro</BadWord><BetterWord>zebra</BetterWord>" ] ||
  fail "the query suggestion for zebro: $(reply QuerySuggestion 3)"
[ "$(reply QuerySuggestion 4)" = "<QuerySuggestion><Tag>4</Tag>" ] ||
  fail "the query suggestion for zebra: $(reply QuerySuggestion 4)"
count=$(reply PartialWordSuggestions 5 | grep -o '<Suggestion>' | wc -l)
[ "$count" -ge 1 ] && [ "$count" -le 1000 ] ||
  fail "the ask past the caps: $count suggestions: $(reply PartialWordSuggestions 5)"

# ---- The garbage-document report -----------------------------------------------------------
printf '<KestrunAdmin><FindGarbageDocuments><Tag>7</Tag></FindGarbageDocuments></KestrunAdmin>\n' \
  >"$work/garbage.xml"
as_admin "$work/garbage.xml" >"$work/garbage.out" || fail "FindGarbageDocuments failed"
flat "$work/garbage.out" | grep -q '<Success>true</Success><GarbageDocuments><Tag>7</Tag>' ||
  fail "FindGarbageDocuments: $(cat "$work/garbage.out")"
paths=$(sed -n 's:.*<Path>\(.*\)</Path>.*:\1:p' "$work/garbage.out")
[ "$paths" = "$root/dump.bin.txt" ] || fail "the garbage list: $paths"
factor=$(value GarbageFactor "$work/garbage.out")
awk -v f="$factor" 'BEGIN { exit !(f > 0 && f <= 1) }' || fail "the garbage factor $factor"
ask "$work/garbage.xml" >"$work/refused.out" ||
  fail "FindGarbageDocuments without administrator rights failed"
flat "$work/refused.out" | grep -q '<Tag>7</Tag><Success>false</Success></Result>' ||
  fail "FindGarbageDocuments without administrator rights: $(cat "$work/refused.out")"
kill -0 "$indexer" 2>/dev/null || fail "the indexer died"

stop_index_daemon
if grep -q 'Sanitizer' "$work/daemon.out"; then
  cat "$work/daemon.out" >&2
  fail "a sanitizer reported a fault"
fi
echo "suggest-session-test: all checks passed"
