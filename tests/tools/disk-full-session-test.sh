#!/usr/bin/env bash
# A daemon-launched index on a small file system that fills up: "UpdateIndex" leaves the
# index at Status 1 (disk full) with its update queued; once room is back the update runs
# by itself and ends. Then the same with the disk filled in the middle of an update. Needs root, for the file system (a tmpfs); skipped (77) otherwise.
# Every wait is bounded.
#
# usage: disk-full-session-test.sh KSServerStarter kstool ks-crypt
set -euo pipefail
starter=$1 kstool=$2 kscrypt=$3
[ "$(id -u)" -eq 0 ] || { echo "disk-full-session-test: needs root, skipped"; exit 77; }
. "$(dirname "$0")/test-common.sh" disk-full-session-test
. "$(dirname "$0")/index-session-common.sh"
mounted=
cleanup() {
  kill_index_daemon
  if [ -n "$mounted" ]; then umount -l "$mounted" 2>/dev/null || true; fi
}

# The daemon's folder, with its settings, logs and the index, on a 64 MiB file system.
mkdir -p "$folder"
mount -t tmpfs -o size=64m,mode=0700 tmpfs "$folder" || { echo "no tmpfs here, skipped"; exit 77; }
mounted=$folder
tree="$work/tree"
mkdir -p "$tree"
for i in $(seq 1 20); do printf 'file %s\n' "$i" >"$tree/f$i.txt"; done
crawl_steps() { grep -c '<CrawlerQueueItem>' "$config" || true; }
# Fills the file system but for about $1 bytes. The index may be writing meanwhile, so the
# room just measured can be gone by the time the filler asks for it: then it is measured
# again.
fill_leaving() {
  local free try
  for try in 1 2 3 4 5 6 7 8 9 10; do
    free=$(df --output=avail -B1 "$folder" | tail -n 1)
    [ "$free" -gt "$1" ] || return 0
    fallocate -l $((free - $1)) "$folder/filler" 2>/dev/null && return 0
    rm -f "$folder/filler"
  done
  fail "the file system could not be filled"
}
status_is() { index_status "$work/status" && [ "$(value Status "$work/status")" = "$1" ]; }
idle() { [ "$(crawl_steps)" -eq 0 ] && status_is 100; }

start_index_daemon
cat >"$work/settings.xml" <<XML
<KestrunAdmin><SetSettings><Tag>1</Tag><IndexSettings>
  <IndexedLocations><Location>
    <Enabled>true</Enabled><Path>$tree</Path>
    <FileTypes>1048575</FileTypes><IndexInvisibleFlags>2</IndexInvisibleFlags>
    <CustomLocationVersion>1</CustomLocationVersion>
  </Location></IndexedLocations>
</IndexSettings></SetSettings></KestrunAdmin>
XML
as_admin "$work/settings.xml" >"$work/settings.out" || fail "SetSettings failed"
wait_for 600 idle || fail "the first indexing did not end: $(tail -5 "$indexer_log")"
[ "$(value DocumentCount "$work/status")" = 20 ] || fail "DocumentCount $(value DocumentCount "$work/status")"

# Fill the file system until less room is left than the index may need (three times its
# size), then ask for an update.
index_kb=$(value IndexSizeKB "$work/status")
[ "$index_kb" -gt 0 ] || fail "no index size"
fill_leaving $((index_kb * 1024))
for i in $(seq 21 30); do printf 'file %s\n' "$i" >"$tree/f$i.txt"; done
printf '<KestrunAdmin><UpdateIndex><Tag>1</Tag></UpdateIndex></KestrunAdmin>\n' >"$work/update.xml"
as_admin "$work/update.xml" >"$work/update.out" || fail "UpdateIndex failed"
wait_for 300 status_is 1 || fail "a full disk did not give Status 1: $(cat "$work/status")"
sleep 3
status_is 1 || fail "the index left Status 1 while the disk was still full"
[ "$(crawl_steps)" -ge 1 ] || fail "the update was dropped instead of kept queued"

# Room back: the update runs without being asked again.
rm "$folder/filler"
wait_for 900 idle || fail "the update did not run once room was back: $(tail -5 "$indexer_log")"
[ "$(value DocumentCount "$work/status")" = 30 ] || fail "DocumentCount $(value DocumentCount "$work/status") after the update"

# The disk filled in the middle of an update of 12,000 new files (KS_DISK_FULL_FILES
# instead: the sanitizer builds index several times slower, so that fewer files give the
# update the same length), once documents of it have been committed (the folder and its
# files: one document more than the files): the update stops at Status 1, what was
# committed stays, and once room is back the update goes on by itself to its end.
more=${KS_DISK_FULL_FILES:-12000}
mkdir "$tree/more"
for i in $(seq 1 "$more"); do printf 'more %s\n' "$i" >"$tree/more/m$i.txt"; done
as_admin "$work/update.xml" >"$work/update.out" || fail "the second UpdateIndex failed"
count() { value DocumentCount "$work/status"; }
committed_some() { index_status "$work/status" && [ "$(count)" -gt 30 ]; }
wait_for 600 committed_some || fail "the second update committed nothing: $(cat "$work/status")"
fill_leaving $((64 * 1024))
wait_for 300 status_is 1 || fail "a disk filled during an update did not give Status 1: $(cat "$work/status")"
before=$(count)
sleep 3
status_is 1 || fail "the index left Status 1 while the disk was still full"
[ "$(count)" -ge "$before" ] && [ "$before" -ge 30 ] ||
  fail "documents were lost on the full disk: $before, then $(count)"
[ "$(crawl_steps)" -ge 1 ] || fail "the interrupted update was dropped instead of kept queued"
rm "$folder/filler"
wait_for 900 idle || fail "the interrupted update did not go on once room was back: $(tail -5 "$indexer_log")"
[ "$(count)" = $((31 + more)) ] || fail "DocumentCount $(count) after the interrupted update"
stop_index_daemon
echo "disk-full-session-test: all checks passed"
