#!/usr/bin/env bash
# The archive script from outside: an index that ks-engine builds, its settings asking for
# an archive folder and a script follow-up, served by the indexer that KSServerStarter
# "-launch" starts. "ArchiveIndex" over the query port: the archive and its catalogue, the
# script run by the indexer's main thread with the follow-up's arguments and the password
# on its standard input (in no command line meanwhile, in no file of the data folder
# afterwards), "ArchiveUploadStatus" 2 in the status; then, with the preference
# ArchiveScriptTimeLimit at 2 s, a script that runs on is stopped with its process group
# (status 3, error kind 3); and a script still running when the indexer gets SIGTERM ends
# with it. Every wait is bounded.
#
# usage: archive-script-session-test.sh KSServerStarter kstool ks-crypt ks-engine
set -euo pipefail
starter=$1 kstool=$2 kscrypt=$3 ksengine=$4
. "$(dirname "$0")/test-common.sh" archive-script-session-test
. "$(dirname "$0")/index-session-common.sh"
cleanup() { kill_index_daemon; }

root="$work/docs"
archives="$XDG_DATA_HOME/archives"
script="$work/scripts/upload.sh"
record="$work/record"
password='Pa55-w0rd of the upload'
prefs="$XDG_CONFIG_HOME/kestrun/com.velmordev.KestrunPro.prefs"

mkdir -p "$root" "$archives" "$work/scripts" "$(dirname "$prefs")"
printf 'annual report\n' >"$root/report.txt"
printf 'meeting minutes\n' >"$root/minutes.txt"
printf 'x' >"$archives/older.ksarchive"
printf 'x' >"$archives/notes.txt"
# What the script does is up to the files of the test: "mode" says, "go" lets it end.
cat >"$script" <<SH
#!/bin/sh
read -r secret
case "\$(cat '$work/mode')" in
  record)
    { echo "words=\$((\$# + 1))"; i=1
      for word in "\$@"; do echo "\$i=\$word"; i=\$((i + 1)); done
      echo "stdin=\$secret"; echo "pwd=\$(pwd)"; } >'$record.tmp'
    mv '$record.tmp' '$record'
    echo "uploading with \$secret"
    i=0; while [ ! -e '$work/go' ] && [ \$i -lt 2000 ]; do sleep 0.01; i=\$((i + 1)); done ;;
  *)
    echo \$\$ >'$work/group'
    sleep 60 & sleep 60 ;;
esac
SH
chmod 755 "$script"

engine_index "$root"
encrypted_password=$(printf '%s\n' "$password" | "$kscrypt" encrypt)
sed -i "s:</IndexedLocations>:&<Archive><ArchivePath>$archives</ArchivePath>\
<ArchiveAction>1100</ArchiveAction><ArchiveActionScriptPath>$script</ArchiveActionScriptPath>\
<ArchiveActionServer>files.example.org</ArchiveActionServer>\
<ArchiveActionUsername>backup</ArchiveActionUsername>\
<ArchiveActionPasswordAES256>$encrypted_password</ArchiveActionPasswordAES256>\
<ArchiveActionPort>0</ArchiveActionPort><ArchiveActionUploadPath>in</ArchiveActionUploadPath>\
</Archive>:" "$config"
grep -q '<ArchiveAction>1100<' "$config" || fail "the archive settings are not in Config"
start_index_daemon

archive_index() {
  printf '<KestrunAdmin><ArchiveIndex><Tag>5</Tag></ArchiveIndex></KestrunAdmin>\n' \
    >"$work/archive.xml"
  as_admin "$work/archive.xml" >"$work/archive.out" || fail "ArchiveIndex failed"
  grep -q '<Success>true</Success>' "$work/archive.out" ||
    fail "ArchiveIndex: $(cat "$work/archive.out")"
}
upload_status() { # STATUS [KIND]: the status reports them
  index_status "$work/status.out" || return 1
  [ "$(value ArchiveUploadStatus "$work/status.out")" = "$1" ] &&
    [ "$(value ArchiveUploaderErrorKind "$work/status.out")" = "${2:-}" ]
}
# The password as a pattern file, so that no command line of the test's own holds it.
printf '%s\n' "$password" >"$work/password"
shows_password() { # a process whose command line holds the password
  local file
  for file in /proc/[0-9]*/cmdline; do
    if tr '\0' ' ' <"$file" 2>/dev/null | grep -qFf "$work/password"; then return 0; fi
  done
  return 1
}
group_alive() { # a process of the group in $work/group that is not a zombie
  local pgid stat
  pgid=$(cat "$work/group")
  for stat in /proc/[0-9]*/stat; do
    awk -v g="$pgid" '{ sub(/.*\) /, ""); if ($3 == g && $1 != "Z") found = 1 }
                      END { exit !found }' "$stat" 2>/dev/null && return 0
  done
  return 1
}

# ---- The script follows the archive ---------------------------------------------------------
echo record >"$work/mode"
archive_index
wait_for test -e "$record" || fail "the script did not run: $(cat "$indexer_log")"
upload_status 1 || fail "while the script runs: $(cat "$work/status.out")"
! shows_password || fail "a command line shows the password"
touch "$work/go"
wait_for upload_status 2 || fail "after the script: $(cat "$work/status.out")"

expected="words=9
1=$archives/
2=Main Index.ksarchive
3=KSCatalog.txt
4=files.example.org
5=backup
6=
7=
8=/in/
stdin=$password
pwd=$archives"
[ "$(cat "$record")" = "$expected" ] || fail "the script was given
$(cat "$record")"
[ "$(cat "$archives/KSCatalog.txt")" = "Main Index.ksarchive
older.ksarchive" ] || fail "the catalogue: $(cat "$archives/KSCatalog.txt")"
[ -s "$archives/Main Index.ksarchive" ] || fail "no archive"
script_log="$index/UploadScript.log"
grep -qx 'uploading with \*\*\*' "$script_log" || fail "the script's log: $(cat "$script_log")"
[ "$(head -n 1 "$script_log")" = "$(printf '>%.0s' $(seq 71))" ] ||
  fail "the block's opening: $(head -n 1 "$script_log")"
! grep -rqFf "$work/password" "$XDG_DATA_HOME" || fail "a file of the data folder holds the password:
$(grep -rlFf "$work/password" "$XDG_DATA_HOME")"

# ---- Past the time limit the script's group is stopped ------------------------------------
printf 'ArchiveScriptTimeLimit = int:2\n' >"$prefs"
echo slow >"$work/mode"
rm -f "$work/group"
archive_index
wait_for test -s "$work/group" || fail "the slow script did not start"
wait_for 100 upload_status 3 3 || fail "past the time limit: $(cat "$work/status.out")"
! group_alive || fail "the slow script's group is still alive"
grep -q '^### The script ran past its time limit of 2 s and is stopped$' "$script_log" ||
  fail "the script's log: $(cat "$script_log")"

# ---- A script still running when the indexer stops ends with it -------------------------
printf 'ArchiveScriptTimeLimit = int:600\n' >"$prefs"
rm -f "$work/group"
archive_index
wait_for test -s "$work/group" || fail "the last script did not start"
wait_for upload_status 1 || fail "while the last script runs: $(cat "$work/status.out")"
kill -0 "$indexer" 2>/dev/null || fail "the indexer died"
stop_index_daemon
! group_alive || fail "the script outlived its indexer"
grep -q '^### The indexer stops, and so does the script$' "$script_log" ||
  fail "the script's log: $(cat "$script_log")"
if grep -q 'Sanitizer' "$work/daemon.out"; then
  cat "$work/daemon.out" >&2
  fail "a sanitizer reported a fault"
fi
echo "archive-script-session-test: all checks passed"
