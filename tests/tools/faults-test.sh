#!/usr/bin/env bash
# The first indexing of a generated tree under faults and load, as a user runs it: the
# daemon KSServerStarter launches the default index, which gets one location over the tree
# ("SetSettings"), with three extractors and a commit every second. The tree holds 2,400
# text and HTML files and two test files of the real extractor's hooks: one whose parse
# hangs and one that crashes it. While the index is built, 20 clients search it (a word of
# every file and the word of one) and 200 connections are opened and dropped at every point
# of the greeting and the first document (faults-load.py); the indexer is killed with
# SIGKILL once, as its crawl starts, and launched again ("LaunchSources"); then its crawler
# is killed three times and a random extractor four, spread over the contents phase.
# At the end: every file and folder of the tree is in the index exactly once (`ks-engine
# check`, the paths, the status's DocumentCount), every file but the two test files with
# its contents, the two in IgnoredFiles; every search was answered, but those of the
# moments the killed indexer was down; the daemon's and the indexer's thread and descriptor
# counts are back to their idle figures; no sanitizer reported. Every wait is bounded.
#
# usage: faults-test.sh KSServerStarter kstool ks-crypt ks-engine [python3]
set -euo pipefail
starter=$1 kstool=$2 kscrypt=$3 ksengine=$4 python=${5:-python3}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/test-common.sh" faults-test
. "$here/index-session-common.sh"
load=
cleanup() {
  if [ -n "$load" ]; then kill "$load" 2>/dev/null || true; fi
  kill_index_daemon
  if [ "$1" -ne 0 ]; then
    if [ -f "${indexer_log:-}" ]; then
      echo "--- what $indexer_log says of the test files" >&2
      grep -e 'ks-test-' "$indexer_log" | grep -v Progress | tail -n 20 >&2
      echo "--- the end of $indexer_log" >&2
      tail -n 30 "$indexer_log" >&2
    fi
    if [ -f "$work/load.out" ]; then
      echo "--- the clients" >&2
      cat "$work/load.out" >&2
    fi
  fi
  show_sanitizer_reports
}

# Sanitizer reports of every program started here land in files; none may appear.
collect_sanitizer_reports

tree="$work/tree"
crawl_steps() { grep -c '<CrawlerQueueItem>' "$config" || true; }
status_is() { index_status "$work/status" && [ "$(value Status "$work/status")" = "$1" ]; }
idle() { [ "$(crawl_steps)" -eq 0 ] && status_is 100; }
threads() { ls "/proc/$1/task" | wc -l; }
# The descriptors but those of the index's own files, whose tables the first documents
# and the first search open.
descriptors() {
  ls -l "/proc/$1/fd" | sed -n 's/.*-> //p' | grep -cvF "$index/Database/" || true
}
descriptor_kinds() {
  ls -l "/proc/$1/fd" | sed -n 's/.*-> //p' | grep -vF "$index/Database/" |
    sed 's/[0-9]\{3,\}/N/g' | sort | uniq -c | sort -rn | tr '\n' ' '
}

# ---- The tree: 2,400 files of a word of their own in 24 folders, and the two test files ----
# The word of file N is "w" N "q"; every file also holds "lantern". The test files lie in
# the first folder, so that the two time-outs of the hanging one run beside the rest.
files=2400
awk -v tree="$tree" -v files="$files" 'BEGIN {
  for (n = 0; n < files; n++) {
    folder = sprintf("%s/d%02d", tree, int(n / 100))
    if (n % 100 == 0) system("mkdir -p \"" folder "\"")
    if (n % 2) {
      path = sprintf("%s/f%d.html", folder, n)
      printf "<html><head><title>page %d</title></head><body><p>lantern w%dq</p></body></html>\n", n, n > path
    } else {
      path = sprintf("%s/f%d.txt", folder, n)
      print "lantern w" n "q" > path
    }
    close(path)
  }
}'
hang="$tree/d00/stuck.ks-test-hang.txt" crash="$tree/d00/broken.ks-test-crash.txt"
printf 'albatross\n' >"$hang"
printf 'barnacle\n' >"$crash"
find "$tree" -mindepth 1 | sort >"$work/entries.expected"
find "$tree" -name 'f*' -type f | sort >"$work/files.expected"
[ "$(wc -l <"$work/files.expected")" -eq "$files" ] || fail "the tree was not generated"

# ---- The index, idle: its figures, and the clients started ---------------------------------
mkdir -p "$XDG_CONFIG_HOME/kestrun"
printf 'ExtractorCount = int:3\nPeriodicCommitSeconds = int:1\n' \
  >"$XDG_CONFIG_HOME/kestrun/com.velmordev.KestrunPro.prefs"
# The hanging file is never answered (the extractor's own limit is out of reach), so the
# indexer's time-out ends it.
export KS_EXTRACTOR_TEST_HOOKS=hang,crash,limit=3600
start_index_daemon
wait_for idle || fail "the new index never became idle"
reader=reader reader_password='reader pass'
allow_readers "$reader" "$reader_password"
# The figures once the settings' change has been taken up.
sleep 1
wait_for idle || fail "the index did not stay idle"
daemon_threads=$(threads "$daemon") daemon_fds=$(descriptors "$daemon")
indexer_threads=$(threads "$indexer") indexer_fds=$(descriptors "$indexer")
echo "faults-test: idle: daemon $daemon_threads threads, $daemon_fds descriptors;" \
     "indexer $indexer_threads threads, $indexer_fds descriptors"

echo "$qport" >"$work/port"
: >"$work/down"
printf '%s\n' "$reader_password" |
  "$python" "$here/faults-load.py" --port-file "$work/port" --user "$reader" --password-stdin \
    --stop-file "$work/stop" --down-file "$work/down" --searchers 20 --drops 200 \
    --drop-interval 0.1 --file-count "$files" >"$work/load.out" 2>&1 &
load=$!

# What the running indexer wrote to its log since it was launched.
log_start=0
run_log() { tail -c +$((log_start + 1)) "$indexer_log" 2>/dev/null || true; }
logged() { run_log | grep -q -e "$1"; }

relaunch() {
  relaunch_index
  listening() { status_is 200 || status_is 201 || status_is 100; }
  wait_for 300 listening || fail "the relaunched indexer does not answer"
  echo "$qport" >"$work/port"
}

# ---- The indexer killed as its crawl starts, and launched again ----------------------------
index_one_location "$tree"
wait_for 600 logged 'Starting indexing filenames for location' || fail "the crawl never started"
killed=$indexer
down=$(date +%s.%N)
kill -KILL "$killed"
wait_for stopped "$killed" || fail "the indexer did not end on SIGKILL"
# The crawler and extractors it had connected to end with their connections. (One that
# never got its connection waits a minute for it, then ends; it goes with the session.)
connected_children() {
  awk '
    /^launching crawler/ { launched = 1; next }
    launched && /^    OK \(pid=[0-9]+\)/ { crawler = $2; gsub(/[^0-9]/, "", crawler); launched = 0 }
    /^trying to connect to crawler/ { connecting = 1; next }
    connecting && /^    OK$/ { print crawler; connecting = 0 }
    / extractor [0-9]+ OK \(pid=[0-9]+\)/ {
      n = $0; sub(/.* extractor /, "", n); sub(/ .*/, "", n)
      p = $0; sub(/.*pid=/, "", p); sub(/\).*/, "", p); extractor[n] = p
    }
    / extractor [0-9]+ connection OK/ { n = $0; sub(/.* extractor /, "", n); sub(/ .*/, "", n); print extractor[n] }
  ' "$indexer_log"
}
for child in $(connected_children); do
  wait_for 100 stopped "$child" || fail "process $child outlived its killed indexer"
done
relaunch
echo "$down $(date +%s.%N)" >>"$work/down"

# ---- The crawler and random extractors killed over the contents phase ----------------------
# A moment of the contents phase is the folder its crawl has reached (the status's
# LastCrawled); once the crawl of the contents is over, the faults still due are missed.
folder_reached() {  # K
  index_status "$work/status" || return 1
  [ "$(value Status "$work/status")" = 201 ] || return 1
  local folder
  folder=$(value LastCrawled "$work/status" | sed -n "s:^$tree/d\([0-9]*\)/.*:\1:p")
  [ -n "$folder" ] && [ "$((10#$folder))" -ge "$1" ]
}
contents_over() { logged 'Finished indexing file contents of'; }
due() { folder_reached "$1" || contents_over; }
# One of the indexer's programs of that NAME killed, at random; one that has just ended by
# itself (an extractor after the crashing file) does not count.
kill_child() {  # NAME
  local try pid
  for try in $(seq 100); do
    pid=$(pgrep -P "$indexer" -x "$1" | shuf -n 1 || true)
    if [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}
crawler_kills=0 extractor_kills=0 missed=0
for fault in extractor:2 crawler:4 extractor:7 crawler:10 extractor:13 extractor:17 crawler:20; do
  kind=${fault%:*} at=${fault#*:}
  wait_for 1200 due "$at" || fail "$fault: the moment never came: $(tail -n 3 "$indexer_log")"
  if contents_over; then
    missed=$((missed + 1))
    continue
  fi
  if [ "$kind" = crawler ]; then
    kill_child KSFileCrawler || fail "$fault: no crawler runs"
    crawler_kills=$((crawler_kills + 1))
  else
    kill_child KSFileExtractor || fail "$fault: no extractor runs"
    extractor_kills=$((extractor_kills + 1))
  fi
done
echo "faults-test: 1 indexer, $crawler_kills crawler and $extractor_kills extractor kills" \
     "($missed missed: the contents were crawled before they were due)"
[ "$crawler_kills" -ge 2 ] && [ "$extractor_kills" -ge 3 ] ||
  fail "too few faults came before the crawl ended: the tree is too small for this machine"

# ---- The end: the indexing over, the clients stopped --------------------------------------
wait_for 1500 idle || fail "the indexing did not end"
touch "$work/stop"
status=0
wait "$load" || status=$?
load=
cat "$work/load.out"
[ "$status" -eq 0 ] || fail "searches or connections failed"
answered=$(sed -n 's/^answered \([0-9]*\) .*/\1/p' "$work/load.out")
dropped=$(sed -n 's/.* dropped \([0-9]*\) .*/\1/p' "$work/load.out")
[ "${answered:-0}" -ge 20 ] || fail "only ${answered:-0} searches were answered"
[ "${dropped:-0}" -eq 200 ] || fail "${dropped:-0} connections of 200 were dropped"

# The figures back to idle, with every client gone: the daemon's as they were; the
# indexer's as the first one's, but for what each program it keeps running holds (an
# extractor: a link thread, its socket and the link's wake-up descriptor; a crawler two
# threads, a sender and a receiver, and the same two descriptors).
back() { [ "$(threads "$1")" -eq "$2" ] && [ "$(descriptors "$1")" -eq "$3" ]; }
wait_for 100 back "$daemon" "$daemon_threads" "$daemon_fds" ||
  fail "the daemon holds $(threads "$daemon") threads, $(descriptors "$daemon") descriptors" \
       "($(descriptor_kinds "$daemon"))"
indexer_back() {
  local extractors crawlers
  extractors=$(pgrep -P "$indexer" -x KSFileExtractor | wc -l)
  crawlers=$(pgrep -P "$indexer" -x KSFileCrawler | wc -l)
  expected_threads=$((indexer_threads + extractors + 2 * crawlers))
  expected_fds=$((indexer_fds + 2 * (extractors + crawlers)))
  back "$indexer" "$expected_threads" "$expected_fds"
}
wait_for 100 indexer_back ||
  fail "the indexer holds $(threads "$indexer") threads (not $expected_threads)," \
       "$(descriptors "$indexer") descriptors (not $expected_fds): $(descriptor_kinds "$indexer")"

# The two test files in IgnoredFiles, and no other.
ignored=$(grep -o '<IgnoredFile>[^<]*</IgnoredFile>' "$config" | sed 's:</*IgnoredFile>::g' | sort)
[ "$ignored" = "$(printf '%s\n' "$crash" "$hang" | sort)" ] || fail "IgnoredFiles lists: $ignored"
index_status "$work/status"
count=$(value DocumentCount "$work/status")
session=$group
stop_index_daemon
kill -KILL -- "-$session" 2>/dev/null || true

# ---- Every item once, every file's contents ------------------------------------------------
"$ksengine" check "$index" >"$work/check.out" 2>&1 || fail "ks-engine check: $(cat "$work/check.out")"
grep -q consistent "$work/check.out" || fail "ks-engine check: $(cat "$work/check.out")"
"$ksengine" docs "$index" >"$work/docs" || fail "ks-engine docs failed"
cut -f4 "$work/docs" | sort >"$work/entries.found"
cmp -s "$work/entries.expected" "$work/entries.found" ||
  fail "the index holds other paths: $(diff "$work/entries.expected" "$work/entries.found" | head -n 5)"
[ "$count" = "$(wc -l <"$work/entries.expected")" ] ||
  fail "DocumentCount $count for a tree of $(wc -l <"$work/entries.expected") items"
"$ksengine" --fields 1 --max 1000000 search "$index" lantern | cut -f3 | sort >"$work/contents.found"
cmp -s "$work/files.expected" "$work/contents.found" ||
  fail "files without contents: $(comm -23 "$work/files.expected" "$work/contents.found" | head -n 3)"
for n in 0 777 1501 2399; do
  found=$("$ksengine" --fields 1 search "$index" "w${n}q" | cut -f3)
  [ "$found" = "$(grep "/f$n\." "$work/files.expected")" ] || fail "w${n}q is found in: $found"
done
no_sanitizer_report
echo "faults-test: all checks passed"
