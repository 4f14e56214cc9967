# The set-up of the tests that drive a daemon-launched index through its query port. A
# test sources it after test-common.sh, with $starter, $kstool and $kscrypt set, and gets:
#   start_index_daemon  runs -quit once to record the first administrator, then starts
#                       KSServerStarter with "-launch" in a session of its own; sets
#                       $daemon, $indexer (the launched indexer's pid) and $qport;
#   $index $config $indexer_log   the default index's package, its Config and log;
#   value NAME FILE     the text of the first NAME element of FILE;
#   as_admin FILE.xml   sends the KestrunAdmin document of FILE as the administrator;
#   index_status FILE   the "GetIndexStatus" reply into FILE;
#   stop_index_daemon   SIGTERM to the indexer, then to the daemon, each bounded;
#   engine_index LOCATION...  the default index built by ks-engine from the folders (none
#                       skipped), its Config listing them as enabled locations, contents
#                       stored (before start_index_daemon);
#   allow_readers USER PASSWORD [STRANGER]  the daemon's settings, as an administrator sets
#                       them: USER may read the index, remote connections are allowed, and
#                       STRANGER is a user the index does not list;
#   index_one_location TREE [WHO]  sets the index's one location to TREE (every file type,
#                       invisible items left out, contents stored, raw copies not), failing
#                       the test (its message headed WHO) unless the settings are taken;
#   relaunch_index      has the daemon launch the index again ("LaunchSources" on its own
#                       port, as the administrator): sets $indexer, $qport and $log_start
#                       (the size of the index's log before the launch);
#   collect_sanitizer_reports  sanitizer reports of every program started afterwards go
#                       to files under $work/sanitizer; show_sanitizer_reports prints
#                       them, no_sanitizer_report fails the test when there is one.
# The test's cleanup must call kill_index_daemon.
folder="$XDG_DATA_HOME/Kestrun Server"
settings="$folder/Kestrun Starter Settings.kssstg"
starter_log="$folder/KestrunStarter.log"
index="$folder/Main Index.ksindex"
config="$index/Config"
indexer_log="$index/KestrunIndexer.log"
admin_password='admin pass'
group=

value() { sed -n "s:.*<$1>\\(.*\\)</$1>.*:\\1:p" "$2" | head -n 1; }
as_admin() {
  printf '%s\n' "$admin_password" |
    "$kstool" --query --port "$qport" --login admin --password-stdin admin "$1"
}
index_status() {
  printf '<KestrunAdmin><GetIndexStatus><Tag>1</Tag></GetIndexStatus></KestrunAdmin>\n' \
    >"$work/status.xml"
  as_admin "$work/status.xml" >"$1"
}
stopped() { ! kill -0 "$1" 2>/dev/null || grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }

start_index_daemon() {
  local encrypted
  encrypted=$(printf '%s\n' "$admin_password" | "$kscrypt" encrypt)
  timeout 20 "$starter" -port 0 -autostart 0 -login admin -pass "$encrypted" -quit \
    >/dev/null || fail "-quit run failed"
  setsid "$starter" -port 0 -autostart 0 -launch -login admin -pass "$encrypted" \
    >"$work/daemon.out" 2>&1 &
  daemon=$!
  group=$daemon
  launched() { grep -q 'Launching indexer (launch all) -> pid=[1-9][0-9]*' "$starter_log" 2>/dev/null; }
  wait_for launched || fail "no launch line in the daemon's log"
  indexer=$(sed -n 's/.*Launching indexer (launch all) -> pid=\([0-9]*\).*/\1/p' "$starter_log" |
            head -n 1)
  port_recorded() {
    sed -n '/<Source>/,/<\/Source>/p' "$settings" 2>/dev/null | grep -q '<Port>[1-9][0-9]*</Port>'
  }
  wait_for port_recorded || fail "the index's query port was not recorded in its source"
  qport=$(sed -n '/<Source>/,/<\/Source>/p' "$settings" | value Port /dev/stdin)
}

stop_index_daemon() {
  kill -TERM "$indexer"
  wait_for stopped "$indexer" || fail "the indexer did not stop on SIGTERM"
  kill -TERM "$daemon"
  wait_for stopped "$daemon" || fail "the daemon did not stop on SIGTERM"
  wait "$daemon" || fail "the daemon ended with status $?"
  group=
}

index_one_location() {
  local who=${2:+$2: }
  cat >"$work/settings.xml" <<XML
<KestrunAdmin><SetSettings><Tag>1</Tag><IndexSettings>
  <StoreContents>true</StoreContents><StoreRawFiles>false</StoreRawFiles>
  <IndexedLocations><Location>
    <Enabled>true</Enabled><Path>$1</Path>
    <FileTypes>1048575</FileTypes><IndexInvisibleFlags>2</IndexInvisibleFlags>
    <CustomLocationVersion>1</CustomLocationVersion>
  </Location></IndexedLocations>
</IndexSettings></SetSettings></KestrunAdmin>
XML
  as_admin "$work/settings.xml" >"$work/settings.out" || fail "${who}SetSettings failed"
  grep -q '<Success>true</Success>' "$work/settings.out" ||
    fail "${who}SetSettings: $(cat "$work/settings.out")"
}

relaunch_index() {
  local dport source_id
  dport=$(value StarterCurrentPort "$settings")
  source_id=$(sed -n '/<Source>/,/<\/Source>/p' "$settings" | value ID /dev/stdin)
  [ -n "$source_id" ] || fail "no source ID in the daemon's settings"
  log_start=$(stat -c %s "$indexer_log")
  printf '<StarterAdmin><LaunchSources><Tag>1</Tag><SourceID>%s</SourceID></LaunchSources></StarterAdmin>\n' \
    "$source_id" >"$work/launch.xml"
  printf '%s\n' "$admin_password" |
    timeout 150 "$kstool" --port "$dport" --tls --login admin --password-stdin admin \
    "$work/launch.xml" >"$work/launch.out" || fail "LaunchSources failed"
  grep -q '<Error>0</Error>' "$work/launch.out" || fail "LaunchSources: $(cat "$work/launch.out")"
  indexer=$(sed -n 's/.*Launching indexer (launch command) -> pid=\([0-9]*\).*/\1/p' "$starter_log" |
            tail -n 1)
  { [ -n "$indexer" ] && kill -0 "$indexer" 2>/dev/null; } || fail "no relaunched indexer"
  qport=$(sed -n '/<Source>/,/<\/Source>/p' "$settings" | value Port /dev/stdin)
  [ "${qport:-0}" -gt 0 ] || fail "the relaunched index's query port was not recorded"
}

# The daemon leaves its indexers running when it stops; they share its process group.
kill_index_daemon() {
  if [ -n "$group" ]; then kill -KILL -- "-$group" 2>/dev/null || true; fi
}

engine_index() {
  local location locations=
  mkdir -p "$folder"
  "$ksengine" create "$index" || fail "ks-engine create failed"
  for location in "$@"; do
    "$ksengine" add "$index" "$location" >"$work/add.out" 2>&1 ||
      fail "ks-engine add $location: $(cat "$work/add.out")"
    grep -q '^skipped: 0$' "$work/add.out" || fail "ks-engine skipped files: $(cat "$work/add.out")"
    locations+="<Location><Enabled>true</Enabled><Path>$location</Path>"
    locations+="<FileTypes>1048575</FileTypes><IndexInvisibleFlags>2</IndexInvisibleFlags>"
    locations+="<CustomLocationVersion>1</CustomLocationVersion></Location>"
  done
  cat >"$config" <<XML
<Config>
  <IndexSettings><StoreContents>true</StoreContents><StoreRawFiles>false</StoreRawFiles>
    <IndexedLocations>$locations</IndexedLocations></IndexSettings>
  ${engine_index_options:-}
</Config>
XML
}

allow_readers() {
  local dport source_xml stranger=
  dport=$(value StarterCurrentPort "$settings")
  source_xml=$(sed -n '/<Source>/,/<\/Source>/p' "$settings" |
    sed -e "s:<UserUIDs */>:<UserUIDs><UID>2</UID></UserUIDs>:" \
        -e 's:<AllowRemoteConnection>false<:<AllowRemoteConnection>true<:')
  [ -z "${3:-}" ] || stranger="<User><UID>3</UID><Name>$3</Name><Password>$2</Password>
      <Admin>false</Admin></User>"
  cat >"$work/users.xml" <<XML
<StarterAdmin><SetStarterSettings><Tag>1</Tag><Settings>
  <Users>
    <User><UID>1</UID><Name>admin</Name><Admin>true</Admin><RemoteAdmin>true</RemoteAdmin></User>
    <User><UID>2</UID><Name>$1</Name><Password>$2</Password>
      <Admin>false</Admin></User>
    $stranger
  </Users>
  <Sources>$source_xml</Sources>
</Settings></SetStarterSettings></StarterAdmin>
XML
  printf '%s\n' "$admin_password" |
    "$kstool" --port "$dport" --tls --login admin --password-stdin admin "$work/users.xml" \
    >"$work/users.out" || fail "SetStarterSettings failed"
  grep -q '<Success>true</Success>' "$work/users.out" ||
    fail "SetStarterSettings: $(cat "$work/users.out")"
  grep -q '<UID>2</UID>' "$settings" || fail "the settings do not list the reader for the index"
}

collect_sanitizer_reports() {
  reports="$work/sanitizer"
  mkdir -p "$reports"
  local variable
  for variable in ASAN_OPTIONS TSAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    export "$variable=${!variable:-}${!variable:+ }log_path=$reports/report"
  done
}
show_sanitizer_reports() {
  local report
  [ -n "${reports:-}" ] || return 0
  for report in "$reports"/report*; do
    [ -f "$report" ] || continue
    echo "--- $report" >&2
    cat "$report" >&2
  done
}
no_sanitizer_report() {
  ! ls "${reports:?}"/report* >/dev/null 2>&1 || fail "a sanitizer reported (below)"
}
