#!/usr/bin/env bash
# An index from outside: KSServerStarter started with a first administrator and "-launch",
# so that it starts the indexer of the default index, then kstool on the indexer's query
# port: the greeting, the index information and its login challenge, logins (good, wrong,
# empty; plain, compressed, TLS), the administration commands with and without
# administrator rights, and a burst of malformed documents that must not stop the indexer.
# The indexer and the daemon are stopped with SIGTERM. Every wait is bounded.
#
# usage: query-session-test.sh KSServerStarter kstool ks-crypt
set -euo pipefail
starter=$1 kstool=$2 kscrypt=$3
. "$(dirname "$0")/test-common.sh" query-session-test
group=
cleanup() {
  # The daemon leaves its indexers running when it stops; they share its process group.
  if [ -n "$group" ]; then kill -KILL -- "-$group" 2>/dev/null || true; fi
}

mkdir -p "$work/docs"
folder="$XDG_DATA_HOME/Kestrun Server"
settings="$folder/Kestrun Starter Settings.kssstg"
log="$folder/KestrunStarter.log"
index="$folder/Main Index.ksindex"
config="$index/Config"
indexer_log="$index/KestrunIndexer.log"
password='admin pass'
encrypted=$(printf '%s\n' "$password" | "$kscrypt" encrypt)

ksq() { "$kstool" --query --port "$qport" "$@"; }
as_admin() { printf '%s\n' "$password" | ksq --login admin --password-stdin "$@"; }
# The text of the first element of that name in a file.
value() { sed -n "s:.*<$1>\\(.*\\)</$1>.*:\\1:p" "$2" | head -n 1; }
# One line per Result of a reply file: its Tag, its Success and the names of its other
# items ("tag=1 success=true IndexStatus"; "tag=- ..." when it has no Tag).
results() {
  awk '
    /<Result>/ { inside = 1; depth = 0; tag = "-"; success = "?"; rest = ""; next }
    /<\/Result>/ { print "tag=" tag " success=" success rest; inside = 0; next }
    !inside { next }
    depth == 0 && /<Tag>/ { t = $0; gsub(/.*<Tag>|<\/Tag>.*/, "", t); tag = t; next }
    depth == 0 && /<Success>/ { s = $0; gsub(/.*<Success>|<\/Success>.*/, "", s); success = s; next }
    {
      n = $0; sub(/^ *</, "", n); sub(/[ >\/].*/, "", n)
      if (depth == 0 && n !~ /^\//) rest = rest " " n
      if ($0 ~ /^ *<[^\/!?][^>]*[^\/]>$/ && $0 !~ /<\/[^>]*>$/) depth++
      else if ($0 ~ /^ *<\//) depth--
    }
  ' "$1"
}
expect_results() {
  local file=$1 expected=$2 got
  got=$(results "$file")
  [ "$got" = "$expected" ] || fail "$3: expected Results
$expected
got
$got"
}

# ---- A daemon with a first administrator, launching the default index ----------------
timeout 20 "$starter" -port 0 -autostart 0 -login admin -pass "$encrypted" -quit \
  >/dev/null || fail "-quit run failed"
grep -q '<Name>admin</Name>' "$settings" || fail "the -quit run did not record the login"

# In a session of its own, so that the clean-up can end the daemon with all it launched.
setsid "$starter" -port 0 -autostart 0 -launch -login admin -pass "$encrypted" \
  >"$work/daemon.out" 2>&1 &
daemon=$!
group=$daemon
launched() { grep -q 'Launching indexer (launch all) -> pid=[1-9][0-9]*' "$log" 2>/dev/null; }
wait_for launched || fail "no launch line in the log"
indexer=$(sed -n 's/.*Launching indexer (launch all) -> pid=\([0-9]*\).*/\1/p' "$log" | head -n 1)
port_recorded() {
  sed -n '/<Source>/,/<\/Source>/p' "$settings" 2>/dev/null | grep -q '<Port>[1-9][0-9]*</Port>'
}
wait_for port_recorded || fail "the index's query port was not recorded in its source"
qport=$(sed -n '/<Source>/,/<\/Source>/p' "$settings" | value Port /dev/stdin)
source_id=$(sed -n '/<Source>/,/<\/Source>/p' "$settings" | value ID /dev/stdin)
pid_in_config() { [ "$(value IndexerPID "$config" 2>/dev/null)" = "$indexer" ]; }
wait_for pid_in_config || fail "Config does not record the launched indexer $indexer"

# ---- Greeting --------------------------------------------------------------------------
exec 3<>"/dev/tcp/127.0.0.1/$qport"
printf 'Hello Kestrun\n' >&3
welcome='' version=''
read -r -t 5 welcome <&3 || true
read -r -t 5 version <&3 || true
exec 3>&-
[ "$welcome" = "Welcome to Kestrun" ] || fail "greeting answered \"$welcome\""
[ "$version" = "4.2" ] || fail "greeting version \"$version\""
# The daemon's greeting is not the index's: no welcome, the connection is closed.
exec 3<>"/dev/tcp/127.0.0.1/$qport"
printf 'Hello Kestrun Starter\n' >&3
welcome=''
read -r -t 12 welcome <&3 || true
exec 3>&-
[ -z "$welcome" ] || fail "a wrong greeting was answered \"$welcome\""

# ---- Index information and its challenge -----------------------------------------------
ksq info >"$work/info" || fail "info failed"
grep -q '<IndexInfo>' "$work/info" || fail "info: no IndexInfo"
[ "$(value ID "$work/info")" = "$source_id" ] || fail "info: ID is not the source's $source_id"
[ "$(value PathType "$work/info")" = posix ] || fail "info: PathType not posix"
# An administrator exists, so the index asks for user logins.
[ "$(value LoginType "$work/info")" = 2 ] || fail "info: LoginType not 2"
[ -n "$(value ChallengeKey "$work/info")" ] || fail "info: no ChallengeKey"

printf '%s\n' '<KestrunQuery><GetIndexInfo><Tag>1</Tag></GetIndexInfo>' \
  '<GetIndexInfo><Tag>2</Tag></GetIndexInfo></KestrunQuery>' >"$work/twoinfos.xml"
ksq raw "$work/twoinfos.xml" >"$work/twoinfos" || fail "two GetIndexInfo failed"
[ "$(grep -c '<IndexInfo>' "$work/twoinfos")" -eq 2 ] || fail "two GetIndexInfo: not two replies"
[ "$(sed -n 's:.*<Tag>\(.*\)</Tag>.*:\1:p' "$work/twoinfos" | tr '\n' ' ')" = "1 2 " ] ||
  fail "two GetIndexInfo: the replies are not Tag 1 then Tag 2"
keys=$(sed -n 's:.*<ChallengeKey>\(.*\)</ChallengeKey>.*:\1:p' "$work/twoinfos")
first_key=$(printf '%s\n' "$keys" | sed -n 1p)
if [ -z "$first_key" ] || [ "$(printf '%s\n' "$keys" | sed -n 2p)" != "$first_key" ]; then
  fail "one connection gave two challenges: $keys"
fi
ksq info >"$work/info2" || fail "a second info failed"
[ "$(value ChallengeKey "$work/info2")" != "$first_key" ] ||
  fail "a new connection got the challenge of another one"

# ---- Logins ------------------------------------------------------------------------------
for options in "" "--zstd" "--tls" "--tls --zstd" "--lzma2" "--bzip2 --tls"; do
  # shellcheck disable=SC2086
  as_admin $options --admin login >"$work/login" || fail "administrator login ($options) failed"
  [ "$(value Logged "$work/login")" = true ] || fail "login ($options): not logged"
  [ "$(value Admin "$work/login")" = true ] || fail "login ($options): no administrator rights"
  [ "$(value AdminMajorVersion "$work/login")" = 1 ] || fail "login ($options): AdminMajorVersion"
  [ "$(value AdminMinorVersion "$work/login")" = 0 ] || fail "login ($options): AdminMinorVersion"
  [ "$(value Error "$work/login")" = 0 ] || fail "login ($options): Error not 0"
done
# Refused logins: kstool says so with status 2, and the reply carries the reason.
check_refused() {
  local error=$1 status=0
  shift
  "$@" >"$work/refused" 2>/dev/null || status=$?
  [ "$status" -eq 2 ] || fail "a login refused with $error gave status $status, not 2"
  [ "$(value Error "$work/refused")" = "$error" ] || fail "expected login error $error"
  [ "$(value Logged "$work/refused")" = false ] || fail "login error $error: logged"
  ! grep -q '<AdminMajorVersion>' "$work/refused" || fail "login error $error: version children"
}
wrong_password() { printf 'wrong\n' | ksq --login admin --password-stdin --admin login; }
check_refused 3001 wrong_password
check_refused 3000 ksq login

status=0
"$kstool" --admin --port "$qport" login >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "--admin without --query gave status $status, not 1"
status=0
"$kstool" --port "$qport" garbage 3 >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "garbage without --query gave status $status, not 1"

# ---- Administration commands ------------------------------------------------------------
# Without administrator rights each command is refused at once, in order; a command
# without Tag is answered without one.
printf '%s\n' '<KestrunAdmin><GetIndexStatus><Tag>1</Tag></GetIndexStatus><UpdateIndex/>' \
  '<UpdatePath><Tag>3</Tag><Path>/</Path></UpdatePath></KestrunAdmin>' >"$work/refused.xml"
ksq raw "$work/refused.xml" >"$work/refusedbatch" || fail "the refused batch failed"
expect_results "$work/refusedbatch" "tag=1 success=false
tag=- success=false
tag=3 success=false" "a batch without administrator rights"

printf '%s\n' '<KestrunAdmin><GetIndexStatus><Tag>1</Tag></GetIndexStatus>' \
  '<UpdateIndex><Tag>2</Tag></UpdateIndex></KestrunAdmin>' >"$work/status.xml"
as_admin --tls admin "$work/status.xml" >"$work/statusbatch" || fail "the status batch failed"
expect_results "$work/statusbatch" "tag=1 success=true IndexStatus
tag=2 success=true" "GetIndexStatus and UpdateIndex"
grep -q '<Status>[0-9]*</Status>' "$work/statusbatch" || fail "the IndexStatus has no Status"

# The same path twice (whether the second waits behind the first or joins it is the
# crawl queue's unit tests' business): the path's crawl starts.
cat >"$work/updatepath.xml" <<XML
<KestrunAdmin>
  <UpdatePath><Tag>3</Tag><Path>$work/docs</Path></UpdatePath>
  <UpdatePath><Tag>4</Tag><Path>$work/docs</Path></UpdatePath>
</KestrunAdmin>
XML
as_admin admin "$work/updatepath.xml" >"$work/updatepathbatch" || fail "UpdatePath failed"
expect_results "$work/updatepathbatch" "tag=3 success=true
tag=4 success=true" "UpdatePath"
path_crawled() { grep -qF "Starting indexing updates for location : $work/docs (" "$indexer_log"; }
wait_for path_crawled || fail "UpdatePath did not start a crawl of $work/docs"

# Settings without a location list are refused and change nothing, neither Config nor
# what GetSettings shows afterwards.
sed -n '/<IndexSettings>/,/<\/IndexSettings>/p' "$config" >"$work/settings.before"
[ -s "$work/settings.before" ] || fail "Config has no IndexSettings"
cat >"$work/setsettings.xml" <<'XML'
<KestrunAdmin>
  <SetSettings>
    <Tag>5</Tag>
    <IndexSettings>
      <StoreRawFiles>true</StoreRawFiles>
      <ManualIgnoredFiles><ManualIgnoredFile>/never/applied</ManualIgnoredFile></ManualIgnoredFiles>
    </IndexSettings>
  </SetSettings>
</KestrunAdmin>
XML
as_admin admin "$work/setsettings.xml" >"$work/setsettingsbatch" || fail "SetSettings failed"
expect_results "$work/setsettingsbatch" "tag=5 success=false" "SetSettings without locations"
sed -n '/<IndexSettings>/,/<\/IndexSettings>/p' "$config" >"$work/settings.after"
cmp -s "$work/settings.before" "$work/settings.after" ||
  fail "a refused SetSettings changed Config: $(diff "$work/settings.before" "$work/settings.after")"
printf '<KestrunAdmin><GetSettings><Tag>6</Tag></GetSettings></KestrunAdmin>\n' >"$work/get.xml"
as_admin admin "$work/get.xml" >"$work/getsettings" || fail "GetSettings failed"
expect_results "$work/getsettings" "tag=6 success=true IndexSettings" "GetSettings"
! grep -q '/never/applied' "$work/getsettings" || fail "GetSettings shows refused settings"

# ---- Malformed documents ----------------------------------------------------------------
# Sent after a login: each malformed document is then logged in full with its connection
# (the connection lines are on in the indexer log; those of peers that have not logged in
# are limited to a few a minute), so the log shows when all of them have been read.
as_admin --admin garbage 30 >"$work/garbage" || fail "garbage failed"
refusals() { grep -c 'ignored a document\|refused a message' "$indexer_log" || true; }
all_refused() { [ "$(refusals)" -ge 30 ]; }
wait_for all_refused || fail "the indexer log records $(refusals) of 30 malformed documents"
[ "$(refusals)" -eq 30 ] || fail "the indexer log records $(refusals) refusals for 30 documents"
kill -0 "$indexer" 2>/dev/null || fail "the indexer died after malformed documents"
ksq info >"$work/info3" || fail "info after malformed documents failed"
grep -q '<ChallengeKey>' "$work/info3" || fail "info after malformed documents: no challenge"
! grep -q 'Too many exceptions' "$indexer_log" || fail "the indexer counted client faults as its own"

# ---- Stop --------------------------------------------------------------------------------
kill -TERM "$indexer"
stopped() { ! kill -0 "$1" 2>/dev/null || grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
wait_for stopped "$indexer" || fail "the indexer did not stop on SIGTERM"
grep -q 'Stopping Indexer (pid=' "$indexer_log" || fail "no stop line in the indexer log"
kill -TERM "$daemon"
wait_for stopped "$daemon" || fail "the daemon did not stop on SIGTERM"
status=0
wait "$daemon" || status=$?
[ "$status" -eq 0 ] || fail "the daemon ended with status $status"
echo "query-session-test: all checks passed"
