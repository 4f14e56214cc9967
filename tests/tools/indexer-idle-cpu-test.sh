#!/usr/bin/env bash
# An indexer that has to wait must not spin. The index has a schedule of every 2 minutes,
# its last update ended an hour ago, and a crawl step is still queued in Config (nothing
# crawls it here): the scheduled update is due at once and finds the queue busy. From then
# on the indexer has nothing to do but wait, so over 30 s it may use well under a second of
# processor time. Every wait is bounded; the indexer is stopped on every way out.
#
# usage: indexer-idle-cpu-test.sh KSServerFileIndexer
set -euo pipefail
indexer=$1
. "$(dirname "$0")/test-common.sh" indexer-idle-cpu-test
child=
cleanup() {
  if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then kill -KILL "$child"; fi
}

mkdir -p "$work/documents"

index="$work/indexes/Test.ksindex"
mkdir -p "$index"
now=$(date +%s)
location="<Location><Enabled>true</Enabled><Path>$work/documents</Path>
  <FileTypes>4294574079</FileTypes><IndexInvisibleFlags>2</IndexInvisibleFlags>
  <CustomLocationVersion>1</CustomLocationVersion></Location>"
cat >"$index/Config" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<Config>
  <IndexSettings>
    <IndexedLocations>$location</IndexedLocations>
    <Update><Every><Enabled>true</Enabled><Day>-2</Day><Hour>3</Hour><Minute>0</Minute></Every></Update>
  </IndexSettings>
  <IndexState>
    <CrawlerQueue><CrawlerQueueItem>$location<PathFlags>15</PathFlags><Phase>0</Phase></CrawlerQueueItem></CrawlerQueue>
    <FirstUpdateStopDate>$((now - 7200))</FirstUpdateStopDate>
    <LastUpdateStartDate>$((now - 4000))</LastUpdateStartDate>
    <LastUpdateStopDate>$((now - 3600))</LastUpdateStopDate>
  </IndexState>
</Config>
EOF

params="$work/run/params" results="$work/run/results"
printf '%s\n' "$work/KSFileCrawler" "$work/KSFileExtractor" 1 "$index" 0 0 7 "Test Index" "" "" \
  >"$params"
: >"$results"
"$indexer" "$params" "$results" >"$work/indexer.out" 2>&1 &
child=$!
reported() { [ -s "$results" ]; }
wait_for reported || fail "no results file"

# utime + stime in clock ticks: fields 14 and 15, counted after the command name, which is
# in parentheses and may hold blanks.
cpu_ticks() {
  local stat
  stat=$(cat "/proc/$child/stat") || fail "the indexer has ended"
  echo "${stat##*) }" | awk '{print $12 + $13}'
}
before=$(cpu_ticks)
sleep 30
after=$(cpu_ticks)
ticks=$(getconf CLK_TCK)
used=$((after - before))
[ "$used" -lt "$ticks" ] ||
  fail "the waiting indexer used $used ticks of processor time in 30 s ($ticks ticks a second)"

kill -TERM "$child"
wait_for_end() { ! kill -0 "$child" 2>/dev/null; }
wait_for wait_for_end || fail "SIGTERM did not stop the indexer"
wait "$child" || fail "exit status $? after SIGTERM"
child=
# The scheduled update that found the queue busy has recorded its start.
start=$(sed -n 's:.*<LastUpdateStartDate>\(.*\)</LastUpdateStartDate>.*:\1:p' "$index/Config")
[ -n "$start" ] || fail "no LastUpdateStartDate in Config"
case "$start" in
  *[!0-9]*) start=$(date -d "$start" +%s) || fail "LastUpdateStartDate \"$start\"" ;;
esac
[ "$start" -ge "$now" ] || fail "the update's start stayed at $start (before $now)"
echo "indexer-idle-cpu-test: ok"
