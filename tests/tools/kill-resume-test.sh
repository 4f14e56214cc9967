#!/usr/bin/env bash
# An indexer killed with SIGKILL at ten moments of the first indexing of a generated tree
# (its names phase, then its contents phase) resumes and loses nothing. The daemon
# KSServerStarter launches the default index, which gets one location over the tree
# ("SetSettings"); the indexer commits every second (the PeriodicCommitSeconds preference)
# and is killed as its crawl starts, just before and just after a periodic commit, while
# names are added, as the names phase ends, as the contents phase starts, while contents are
# added, just after and just before a periodic commit of that phase, and near its end right
# after its crawler died (once it has saved where the crawl is to resume). After each kill
# the index is checked as the kill left it (`ks-engine check`; no path filed twice), the
# crawler and extractors of the killed indexer end by themselves, and the daemon launches
# the index again ("LaunchSources"): it counts the unexpected stop and resumes from its
# Config. After the last kill the indexing runs to its end: every file
# and folder of the tree is in the index exactly once, and every file's own word is in the
# contents of one document, that file's. No sanitizer may report. Every wait is bounded.
#
# usage: kill-resume-test.sh KSServerStarter kstool ks-crypt ks-engine
set -euo pipefail
starter=$1 kstool=$2 kscrypt=$3 ksengine=$4
. "$(dirname "$0")/test-common.sh" kill-resume-test
. "$(dirname "$0")/index-session-common.sh"
cleanup() {
  kill_index_daemon
  if [ "$1" -ne 0 ] && [ -f "${indexer_log:-}" ]; then
    echo "--- the end of $indexer_log" >&2
    tail -n 30 "$indexer_log" >&2
  fi
  show_sanitizer_reports
}

# Sanitizer reports of every program started here land in files; none may appear.
collect_sanitizer_reports

tree="$work/tree"
crawl_steps() { grep -c '<CrawlerQueueItem>' "$config" || true; }
status_is() { index_status "$work/status" && [ "$(value Status "$work/status")" = "$1" ]; }
idle() { [ "$(crawl_steps)" -eq 0 ] && status_is 100; }

# ---- The tree: 8,000 text files of one word of their own, in 110 folders -------------------
# (KS_KILL_RESUME_FILES instead, for the sanitizer builds: their indexer is several times
# slower, so that a quarter of the tree still gives every phase the length the kills need.)
# The word of file N is "w" N "q": one word to the engine, in no other file. Every file also
# holds "lantern", so that a search for it lists the files whose contents are indexed. Two
# empty files beside each (".dat", indexed by name only) make the names phase longer than
# a periodic commit's interval, and cost the contents phase nothing.
files=${KS_KILL_RESUME_FILES:-8000}
awk -v tree="$tree" -v files="$files" 'BEGIN {
  for (n = 0; n < files; n++) {
    folder = sprintf("%s/top%d/sub%d", tree, int(n / 800), int(n / 80) % 10)
    if (n % 80 == 0) system("mkdir -p \"" folder "\"")
    path = sprintf("%s/f%d.txt", folder, n)
    print "lantern w" n "q" > path
    close(path)
    for (i = 0; i < 2; i++) {
      path = sprintf("%s/n%d-%d.dat", folder, n, i)
      printf "" > path
      close(path)
    }
  }
}'
find "$tree" -mindepth 1 | sort >"$work/entries.expected"
find "$tree" -name '*.txt' | sort >"$work/files.expected"
[ "$(wc -l <"$work/files.expected")" -eq "$files" ] || fail "the tree was not generated"

# ---- The index: a location over the tree, commits every second, two extractors -------------
mkdir -p "$XDG_CONFIG_HOME/kestrun"
printf 'ExtractorCount = int:2\nPeriodicCommitSeconds = int:1\n' \
  >"$XDG_CONFIG_HOME/kestrun/com.velmordev.KestrunPro.prefs"
start_index_daemon
wait_for idle || fail "the new index never became idle"

# What the running indexer wrote to its log since it was launched.
log_start=0
run_log() { tail -c +$((log_start + 1)) "$indexer_log" 2>/dev/null || true; }
run_lines() { run_log | grep -c -e "$1" || true; }
logged() { [ "$(run_lines "$1")" -ge "${2:-1}" ]; }
# The documents whose contents the last commit holds.
with_contents() { "$ksengine" --fields 1 --max 1000000 search "$index" lantern | wc -l; }

# ---- The kill points: each waits, bounded, for its moment ----------------------------------
# A moment inside a phase (200 names, 201 contents) is found by the folder its crawl has
# reached: the status's LastCrawled in topK or a later one. Should the running indexer be
# past that phase before the status shows the moment (a fast machine, or a phase that the
# kill before ended), the kill comes at once, and says so.
missed=
passed() {  # STATUS
  [ "$(crawl_steps)" -gt 0 ] || return 0
  if [ "$1" = 200 ]; then
    logged 'Finished indexing filenames of' || logged 'Starting indexing file contents for'
  else
    logged 'Finished indexing file contents of'
  fi
}
reached() {  # STATUS K
  if passed "$1"; then missed=" (missed: the phase was over)"; return 0; fi
  index_status "$work/status" || return 1
  [ "$(value Status "$work/status")" = "$1" ] || return 1
  local top
  top=$(value LastCrawled "$work/status" | sed -n "s:^$tree/top\([0-9]\)/.*:\1:p")
  [ -n "$top" ] && [ "$top" -ge "$2" ]
}
# The first line of the running indexer's log that says TEXT, or the end of its phase.
line_or_passed() {  # TEXT STATUS
  logged "$1" && return 0
  if passed "$2"; then missed=" (missed: the phase was over)"; return 0; fi
  return 1
}
# Sleeps until OFFSET milliseconds (-999 to 999) from a whole second at least 50 ms away. A
# periodic commit falls due as the second changes, and runs with the first document after.
at_second() {
  local now wait
  now=$(date +%s%N)
  wait=$(((1000 + $1 - now / 1000000 % 1000) % 1000))
  if [ "$wait" -lt 50 ]; then wait=$((wait + 1000)); fi
  sleep "$(printf '%d.%03d' $((wait / 1000)) $((wait % 1000)))"
}
before_commit() { if [ -z "$missed" ]; then at_second -30; fi; }
commits_done() { run_lines '\.\.\.Periodic commit done'; }
# The next periodic commit of the phase of STATUS done (or that phase over).
after_commit() {  # STATUS
  [ -z "$missed" ] || return 0
  local before
  before=$(commits_done)
  committed() {
    [ "$(commits_done)" -gt "$before" ] && return 0
    if passed "$1"; then missed=" (missed: the phase was over)"; return 0; fi
    return 1
  }
  wait_for 300 committed "$1"
}
# The crawler killed; the moment is once the indexer has saved where the crawl resumes,
# which it does before it launches the next crawler. (The settings file is no witness: the
# rest of the crawl may be over, and its resume point gone, before it is read.) A crawl
# that ends meanwhile (its crawler gone, or killed as the phase ended, which leaves nothing
# to resume) has missed it.
crawler_exit() {
  [ -z "$missed" ] || return 0
  local crawler before
  over() { passed 201 && missed=" (missed: the phase was over)"; }
  crawler=$(pgrep -P "$indexer" -x KSFileCrawler) || { over; return; }
  before=$(run_lines '^launching crawler')
  kill -KILL "$crawler" 2>/dev/null || { over; return; }
  relaunched() { [ "$(run_lines '^launching crawler')" -gt "$before" ] || over; }
  wait_for 100 relaunched
}
kill_point() {
  missed=
  case $1 in
    crawl-start) wait_for 600 line_or_passed 'Starting indexing filenames for location' 200 ;;
    names-before-commit) wait_for 600 reached 200 0 && before_commit ;;
    names-after-commit) wait_for 600 reached 200 0 && after_commit 200 ;;
    names-added) wait_for 600 reached 200 4 ;;
    names-end) wait_for 600 line_or_passed 'Indexing done for location' 200 ;;
    contents-start) wait_for 600 line_or_passed 'Starting indexing file contents for location' 201 ;;
    contents-added) wait_for 600 reached 201 2 ;;
    contents-after-commit) wait_for 600 reached 201 4 && after_commit 201 ;;
    contents-before-commit) wait_for 600 reached 201 6 && before_commit ;;
    contents-end-crawler-exit) wait_for 1200 reached 201 8 && crawler_exit ;;
  esac
}

# The crawler and extractor processes the running indexer started and connected to, from
# its log. (One that never got its connection waits for it a minute, then ends.)
children() {
  run_log | awk '
    /^launching crawler/ { launched = 1; next }
    launched && /^    OK \(pid=[0-9]+\)/ { crawler = $2; gsub(/[^0-9]/, "", crawler); launched = 0 }
    /^trying to connect to crawler/ { connecting = 1; next }
    connecting && /^    OK$/ { print crawler; connecting = 0 }
    / extractor [0-9]+ OK \(pid=[0-9]+\)/ {
      n = $0; sub(/.* extractor /, "", n); sub(/ .*/, "", n)
      p = $0; sub(/.*pid=/, "", p); sub(/\).*/, "", p); extractor[n] = p
    }
    / extractor [0-9]+ connection OK/ { n = $0; sub(/.* extractor /, "", n); sub(/ .*/, "", n); print extractor[n] }
  '
}

# ks-engine's consistency check: every shard at one batch, every id in its shard, no key
# filed twice, the counters equal to a recount.
check_index() {  # WHEN
  "$ksengine" check "$index" >"$work/check.out" 2>&1 ||
    fail "$1: ks-engine check: $(cat "$work/check.out")"
  grep -q consistent "$work/check.out" || fail "$1: ks-engine check: $(cat "$work/check.out")"
  "$ksengine" docs "$index" >"$work/docs" || fail "$1: ks-engine docs failed"
  local twice
  twice=$(cut -f4 "$work/docs" | sort | uniq -d | head -n 3)
  [ -z "$twice" ] || fail "$1: paths filed twice: $twice"
}

# ---- Ten kills over the first indexing ---------------------------------------------------
index_one_location "$tree"

kills=0
for point in crawl-start names-before-commit names-after-commit names-added names-end \
             contents-start contents-added contents-after-commit contents-before-commit \
             contents-end-crawler-exit; do
  kill_point "$point" || fail "$point: the moment never came: $(tail -n 3 "$indexer_log")"
  kill -KILL "$indexer" 2>/dev/null || fail "$point: the indexer had ended by itself"
  wait_for stopped "$indexer" || fail "$point: the indexer did not end on SIGKILL"
  kills=$((kills + 1))
  for child in $(children); do
    wait_for 100 stopped "$child" || fail "$point: process $child outlived its killed indexer"
  done
  check_index "$point"
  echo "kill-resume-test: killed at $point$missed: $(wc -l <"$work/docs") documents," \
       "$(with_contents) with contents"
  relaunch_index
  stops=$(value ConsecutiveUnexpectedStops "$config")
  [ "$stops" = "$kills" ] || fail "$point: $stops unexpected stops counted after $kills kills"
done

# ---- The resumed indexing ends, with every item once ---------------------------------------
wait_for 3000 idle || fail "the resumed indexing did not end"
session=$group
stop_index_daemon
# A crawler or an extractor launched by a killed indexer that never took its connection
# waits a minute for it before it ends; it goes with the daemon's session.
kill -KILL -- "-$session" 2>/dev/null || true
check_index "the end"
cut -f4 "$work/docs" | sort >"$work/entries.found"
cmp -s "$work/entries.expected" "$work/entries.found" ||
  fail "the index holds other paths: $(diff "$work/entries.expected" "$work/entries.found" | head -n 5)"
# Every file's contents, and each file's word in one document's contents alone.
"$ksengine" --fields 1 --max 1000000 search "$index" lantern | cut -f3 | sort >"$work/contents.found"
cmp -s "$work/files.expected" "$work/contents.found" ||
  fail "files without contents: $(comm -23 "$work/files.expected" "$work/contents.found" | head -n 3)"
"$ksengine" terms "$index" XCw >"$work/terms"
awk -F'\t' -v files="$files" '
  /^XCw[0-9]+q\t/ { word = substr($1, 3); if ($2 == 1) once[word] = 1; else many[word] = $2 }
  END {
    for (n = 0; n < files; n++) if (!(("w" n "q") in once)) { print "w" n "q " many["w" n "q"] + 0; bad++ }
    exit bad > 0
  }' "$work/terms" >"$work/words.bad" ||
  fail "words not in exactly one document's contents (word, count): $(head -n 3 "$work/words.bad")"
# ... and that document is its file's: one file in every 50, spread over the tree.
for ((n = 7; n < files; n += 50)); do
  path="$tree/top$((n / 800))/sub$((n / 80 % 10))/f$n.txt"
  found=$("$ksengine" --fields 1 search "$index" "w${n}q" | cut -f3)
  [ "$found" = "$path" ] || fail "w${n}q is found in: $found"
done
no_sanitizer_report
echo "kill-resume-test: all checks passed after $kills kills"
