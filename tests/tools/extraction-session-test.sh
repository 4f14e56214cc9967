#!/usr/bin/env bash
# File contents made searchable, as a user sees it: each session starts KSServerStarter
# from a program folder of its own (the daemon starts the indexer, the crawler and the
# extractor from its own folder), with the ExtractorCount preference set, gives the
# default index one location and has the indexer update a folder made there ("UpdatePath").
# What the index holds is read back with ks-engine, by content, title and name.
#   formats   the real extractor, 2 at most: Latin-1 text, HTML with a title, ODT, DOCX, PDF;
#   recovery  fake-extractor.py as the extractor: a file that hangs, one that crashes once,
#             one answered with junk and one served; the update still ends;
#   relaunch  the real extractor ending after every third file, 200 files on 2 extractors;
#   missing   no extractor program: the files are indexed by name.
# Every session checks that no more than its count of extractors ran at once, that none
# outlived the indexer, that no shared-memory segment and no hand-over file was left, and
# that no sanitizer reported (reports go to files here, so the test sees them). Every wait
# is bounded.
#
# usage: extraction-session-test.sh KSServerStarter KSServerFileIndexer KSFileCrawler
#                                   KSFileExtractor kstool ks-crypt ks-engine [python3]
set -euo pipefail
# The programs are linked into other folders: their paths must not depend on this one.
absolute() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
starter_program=$(absolute "$1") indexer_program=$(absolute "$2")
crawler_program=$(absolute "$3") extractor_program=$(absolute "$4")
kstool=$5 kscrypt=$6 ksengine=$7 python=${8:-python3}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/test-common.sh" extraction-session-test
. "$here/index-session-common.sh"
sampler=
cleanup() {
  if [ -n "$sampler" ]; then kill "$sampler" 2>/dev/null || true; fi
  kill_index_daemon
  if [ "$1" -ne 0 ] && [ -f "${indexer_log:-}" ]; then
    echo "--- the end of $indexer_log" >&2
    tail -n 40 "$indexer_log" >&2
  fi
  show_sanitizer_reports
}

# Sanitizer reports of every program started here land in files; none may appear.
collect_sanitizer_reports

uid=$(id -u)
crawl_steps() { grep -c '<CrawlerQueueItem>' "$config" || true; }
idle() {
  [ "$(crawl_steps)" -eq 0 ] || return 1
  index_status "$work/idle" || return 1
  [ "$(value Status "$work/idle")" = 100 ]
}
admin_command() {  # name [children]
  printf '<KestrunAdmin><%s><Tag>1</Tag>%s</%s></KestrunAdmin>\n' "$1" "${2:-}" "$1" \
    >"$work/command.xml"
  as_admin "$work/command.xml" >"$work/command.out" || fail "$1 failed"
  grep -q '<Success>true</Success>' "$work/command.out" || fail "$1 refused: $(cat "$work/command.out")"
}
# expect_found MASK WORD PATH...: the search for WORD in the fields of MASK (1 content, 0x2
# file name, 0x40 title) finds exactly the PATHs (none when none is given).
expect_found() {
  local mask=$1 word=$2 status=0
  shift 2
  "$ksengine" --fields "$mask" --max 1000 search "$index" "$word" >"$work/found" || status=$?
  [ "$status" -le 1 ] || fail "ks-engine search for \"$word\" ended with status $status"
  cut -f3 "$work/found" | sort >"$work/found.paths"
  printf '%s\n' "$@" | sed '/^$/d' | sort >"$work/found.expected"
  cmp -s "$work/found.expected" "$work/found.paths" ||
    fail "$session: fields $mask, \"$word\" finds: $(tr '\n' ' ' <"$work/found.paths")"
}

# begin_session NAME EXTRACTOR COUNT: a fresh home for an index served by a daemon started
# from $work/NAME/bin, where EXTRACTOR (none when empty) is KSFileExtractor, with the
# ExtractorCount preference COUNT; the index gets the location $tree and becomes idle.
begin_session() {
  local name=$1 extractor=$2 count=$3 bin="$work/$1/bin"
  export XDG_DATA_HOME="$work/$name/data" XDG_CONFIG_HOME="$work/$name/config"
  mkdir -p "$bin" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME/kestrun"
  printf 'ExtractorCount = int:%d\n' "$count" \
    >"$XDG_CONFIG_HOME/kestrun/com.velmordev.KestrunPro.prefs"
  ln -s "$starter_program" "$bin/KSServerStarter"
  ln -s "$indexer_program" "$bin/KSServerFileIndexer"
  ln -s "$crawler_program" "$bin/KSFileCrawler"
  if [ -n "$extractor" ]; then ln -s "$extractor" "$bin/KSFileExtractor"; fi
  starter="$bin/KSServerStarter"
  # The paths of the index follow the new home.
  . "$here/index-session-common.sh"
  session=$name
  # How many extractors may run at once: none without a program, else 1 to COUNT.
  least=1 most=$count
  if [ -z "$extractor" ]; then least=0 most=0; fi
  tree="$work/$name/tree"
  mkdir -p "$tree"
  start_index_daemon
  wait_for idle || fail "$name: the new index never became idle"
  index_one_location "$tree" "$name"
  wait_for 600 idle || fail "$name: the empty location was not indexed"
}

# update_folder DIR SECONDS: "UpdatePath" of DIR, ended (its pruning line written, the
# index idle) within SECONDS; meanwhile the indexer's children other than its crawler (its
# extractors, real or fake) are counted every 50 ms into $work/$session/samples.
update_folder() {
  local dir=$1 bound=$2 start=$SECONDS
  (while :; do ps -o comm= --ppid "$indexer" | grep -cvx KSFileCrawler || true; sleep 0.05; done) \
    >"$work/$session/samples" 2>/dev/null &
  sampler=$!
  admin_command UpdatePath "<Path>$dir</Path>"
  pruned() { grep -qF "orphan documents in $dir (" "$indexer_log"; }
  until pruned && idle; do
    [ $((SECONDS - start)) -lt "$bound" ] ||
      fail "$session: the update of $dir did not end within $bound s (Status $(value Status "$work/idle"))"
    sleep 0.2
  done
  kill "$sampler"
  wait "$sampler" 2>/dev/null || true
  sampler=
  local seen
  seen=$(sort -n "$work/$session/samples" | tail -n 1)
  [ "${seen:-0}" -ge "$least" ] && [ "${seen:-0}" -le "$most" ] ||
    fail "$session: at most $seen extractors ran at once, not $least to $most"
  kill -0 "$indexer" 2>/dev/null || fail "$session: the indexer died"
}

# The extractor processes the indexer started, from its log.
extractor_pids() { sed -n 's/.*extractor [0-9]* OK (pid=\([0-9]*\)).*/\1/p' "$indexer_log"; }

# end_session: the indexer and the daemon stopped; no extractor outlived them, no segment of
# one and no hand-over file stayed, no sanitizer reported.
end_session() {
  local pids pid left
  pids=$(extractor_pids)
  stop_index_daemon
  for pid in $pids; do
    wait_for stopped "$pid" || fail "$session: extractor $pid outlived the indexer"
  done
  left=$(for pid in $pids; do ls /dev/shm | grep "^ks-$uid-$pid-" || true; done)
  [ -z "$left" ] || fail "$session: shared-memory segments left: $left"
  [ -d "$XDG_RUNTIME_DIR/kestrun" ] || fail "$session: no hand-over folder where it was looked for"
  ! ls "$XDG_RUNTIME_DIR"/kestrun/KestrunExtractor* >/dev/null 2>&1 ||
    fail "$session: hand-over files left: $(ls "$XDG_RUNTIME_DIR"/kestrun/KestrunExtractor*)"
  no_sanitizer_report
}

# ---- formats: the real extractor on the common document formats -----------------------------
begin_session formats "$extractor_program" 2
mkdir "$tree/formats"
"$python" - "$tree/formats" <<'PY'
import sys, zipfile
folder = sys.argv[1]
with open(folder + "/latin1.txt", "wb") as out:
    out.write("quincaillerie garçonnière\n".encode("latin-1"))
with open(folder + "/page.html", "w") as out:
    out.write("<html><head><title>Cormorant Lagoon</title></head>"
              "<body><p>heliotrope</p></body></html>\n")
with zipfile.ZipFile(folder + "/notes.odt", "w") as odt:
    odt.writestr("mimetype", "application/vnd.oasis.opendocument.text")
    odt.writestr("content.xml",
                 '<?xml version="1.0" encoding="UTF-8"?><office:document-content'
                 ' xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"'
                 ' xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">'
                 '<office:body><office:text><text:p>marzipan</text:p></office:text>'
                 '</office:body></office:document-content>')
with zipfile.ZipFile(folder + "/figures.docx", "w") as docx:
    docx.writestr("word/document.xml",
                  '<?xml version="1.0"?><w:document xmlns:w='
                  '"http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>'
                  '<w:p><w:r><w:t>tamarind</w:t></w:r></w:p></w:body></w:document>')
# One page, its cross-reference offsets counted here.
stream = "BT /F1 18 Tf 72 700 Td (zeppelin) Tj ET"
objects = ["<< /Type /Catalog /Pages 2 0 R >>",
           "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
           "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R"
           " /Resources << /Font << /F1 3 0 R >> >> >>",
           "<< /Length %d >>\nstream\n%s\nendstream" % (len(stream), stream)]
pdf, offsets = "%PDF-1.4\n", []
for number, body in enumerate(objects, 1):
    offsets.append(len(pdf))
    pdf += "%d 0 obj\n%s\nendobj\n" % (number, body)
xref = len(pdf)
pdf += "xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
pdf += "".join("%010d 00000 n \n" % offset for offset in offsets)
pdf += "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
with open(folder + "/paper.pdf", "w") as out:
    out.write(pdf)
PY
update_folder "$tree/formats" 120
f="$tree/formats"
# mask (1 content, 0x40 title), word, the file that holds it
while read -r mask word file; do
  expect_found "$mask" "$word" "$f/$file"
done <<TABLE
1 quincaillerie latin1.txt
1 garçonnière latin1.txt
1 heliotrope page.html
0x40 cormorant page.html
1 marzipan notes.odt
1 tamarind figures.docx
1 zeppelin paper.pdf
TABLE
[ -n "$(extractor_pids)" ] || fail "formats: no extractor was launched"
end_session

# ---- recovery: an extractor that hangs, crashes once, answers junk, and serves ------------
export FAKE_EXTRACTOR_RECORD="$work/fake-record" FAKE_EXTRACTOR_STATE="$work/fake-state"
begin_session recovery "$here/fake-extractor.py" 2
mkdir "$tree/fake"
f="$tree/fake"
printf 'FAKE:hang\nalbatross\n' >"$f/hang.txt"
printf 'FAKE:crash-once\nbarnacle\n' >"$f/crash.txt"
printf 'FAKE:junk\ncuttlefish\n' >"$f/junk.txt"
printf 'dolphin\n' >"$f/served.txt"
# Two time-outs of 30 s on the hanging file, and the rest.
update_folder "$f" 120
log_lines() { grep -c -e "$1" "$indexer_log" || true; }
[ "$(log_lines '### Extractor [0-9]* timed out (30 s)')" -eq 2 ] ||
  fail "recovery: time-out lines: $(grep 'timed out' "$indexer_log")"
grep -q "### Extractor [0-9]* quit unexpectedly (quit #2) while extracting $f/hang.txt; blacklist file and relaunch extractor" \
  "$indexer_log" || fail "recovery: the hanging file was not blacklisted: $(grep 'quit' "$indexer_log")"
grep -q "### Extractor [0-9]* quit unexpectedly (quit #1) while extracting $f/crash.txt; relaunch extractor and retry once" \
  "$indexer_log" || fail "recovery: no retry of the crashing file: $(grep 'quit' "$indexer_log")"
[ "$(log_lines "(quit #2) while extracting $f/crash.txt")" -eq 0 ] ||
  fail "recovery: the file that crashed once was blacklisted"
ignored=$(grep -o '<IgnoredFile>[^<]*</IgnoredFile>' "$config" | sed 's:</*IgnoredFile>::g' | sort)
[ "$ignored" = "$(printf '%s\n' "$f/hang.txt" "$f/junk.txt")" ] ||
  fail "recovery: IgnoredFiles lists: $ignored"
expect_found 1 barnacle "$f/crash.txt"
expect_found 1 dolphin "$f/served.txt"
expect_found 1 albatross
expect_found 1 cuttlefish
# Each file went out as often as the recovery rules say: twice for those that failed, once
# for the one served.
while read -r times file; do
  sent=$(grep -c -E "^extract [0-9]+ $f/$file\$" "$FAKE_EXTRACTOR_RECORD" || true)
  [ "$sent" -eq "$times" ] || fail "recovery: $file was sent $sent times, not $times"
done <<TABLE
2 hang.txt
2 crash.txt
2 junk.txt
1 served.txt
TABLE
# The fake's own pids: the extractors must not outlive the indexer.
fake_pids=$(sed -n 's/^launch [0-9]* \([0-9]*\)$/\1/p' "$FAKE_EXTRACTOR_RECORD")
end_session
for pid in $fake_pids; do
  wait_for stopped "$pid" || fail "recovery: fake extractor $pid outlived the indexer"
done
left=$(for pid in $fake_pids; do ls /dev/shm | grep "^ks-$uid-$pid-" || true; done)
[ -z "$left" ] || fail "recovery: shared-memory segments left: $left"
unset FAKE_EXTRACTOR_RECORD FAKE_EXTRACTOR_STATE

# ---- relaunch: the real extractor ends after every third file; 200 files, 2 extractors ----
export KS_EXTRACTOR_TEST_HOOKS=files=3
begin_session relaunch "$extractor_program" 2
mkdir "$tree/many"
f="$tree/many"
letters=(a b c d e f g h i j k l m n o p q r s t u v w x y z)
for ((i = 0; i < 200; i++)); do
  printf 'pelican w%s%sq\n' "${letters[i / 26]}" "${letters[i % 26]}" >"$f/n$i.txt"
done
update_folder "$f" 300
expect_found 1 pelican $(for ((i = 0; i < 200; i++)); do echo "$f/n$i.txt"; done)
expect_found 1 waaq "$f/n0.txt"
expect_found 1 wdvq "$f/n99.txt"
expect_found 1 whrq "$f/n199.txt"
launches=$(extractor_pids | wc -l)
[ "$launches" -ge 67 ] || fail "relaunch: $launches extractor launches for 200 files, 3 each"
numbers=$(ls "$index" | sed -n 's/^KestrunExtractor-\([0-9]*\)\.log$/\1/p' | sort -n | tr '\n' ' ')
[ "$numbers" = "1 2 " ] || fail "relaunch: extractor numbers $numbers"
# Every extractor that ended was collected.
zombies() { ps -o stat= --ppid "$indexer" | grep -c '^Z' || true; }
collected() { [ "$(zombies)" -eq 0 ]; }
wait_for 50 collected || fail "relaunch: $(zombies) zombie children of the indexer"
end_session
unset KS_EXTRACTOR_TEST_HOOKS

# ---- missing: no extractor program, count 1: names only ------------------------------------
begin_session missing "" 1
mkdir "$tree/plain"
f="$tree/plain"
printf 'sardine\n' >"$f/anchovy.txt"
printf 'sardine\n' >"$f/herring.md"
update_folder "$f" 60
grep -q "### No usable extractor program" "$indexer_log" ||
  fail "missing: no line on the missing extractor program"
expect_found 0x2 anchovy "$f/anchovy.txt"
expect_found 0x2 herring "$f/herring.md"
expect_found 1 sardine
end_session

echo "extraction-session-test: all checks passed"
