#!/usr/bin/env bash
# ks-settings from outside: each settings fixture that fixes its StarterID prints exactly its
# expected text; --write stores a private file that reads back the same; a broken file is
# reported with exit status 1 and left as it is; secrets never reach the output.
set -euo pipefail
tool=$1
fixtures=$2
. "$(dirname "$0")/test-common.sh" ks-settings-test
data="$XDG_DATA_HOME/Kestrun Server"

fresh() {
  rm -rf "$data"
  mkdir -p "$data"
}

shown() {
  "$tool" "$@" | sed "s|$data|@DATA@|g"
}

checked=0
for fixture in "$fixtures"/*/; do
  grep -q '<StarterID>' "$fixture/Kestrun Starter Settings.kssstg" || continue
  fresh
  find "$fixture" -maxdepth 1 -type f ! -name expected.txt -exec cp {} "$data/" \;
  diff -u "$fixture/expected.txt" <(shown) || { echo "fixture $fixture differs"; exit 1; }
  # Judging the pair changes nothing but the two TLS flags.
  diff -u <(grep -v '^TLS\(Available\|Unusable\):' "$fixture/expected.txt") \
    <(shown --check-certificate | grep -v '^TLS\(Available\|Unusable\):')
  shown --write >"$work/written"
  [ "$(stat -c %a "$data/Kestrun Starter Settings.kssstg")" = 600 ]
  diff -u "$work/written" <(shown)
  checked=$((checked + 1))
done
[ "$checked" -ge 5 ]

# A certificate without its key is unusable once the pair is judged.
fresh
cp "$fixtures/side-file-wins/"*.pem "$fixtures/side-file-wins/Kestrun Starter Settings.kssstg" "$data/"
"$tool" --check-certificate | grep -qx 'TLSUnusable: true'

# The secrets of a document never show, only whether they are set.
fresh
cat >"$data/Kestrun Starter Settings.kssstg" <<'XML'
<Settings><StarterSettingsVersion>1</StarterSettingsVersion><Users><User><UID>1</UID>
<Name>ann</Name><Password>plain secret</Password></User></Users></Settings>
XML
printf 'PRIVATE KEY TEXT' >"$data/Kestrun Starter TLS Private Key.pem"
out=$("$tool")
! grep -q 'secret\|PRIVATE KEY TEXT' <<<"$out"
grep -qx '  PasswordHashSHA3_512: (set)' <<<"$out"
grep -qx 'TLSPrivateKeyData: (set)' <<<"$out"

# A file that does not parse: reported, exit 1, never rewritten.
fresh
printf '<Settings><Users><User><Name>ann</Name>' >"$data/Kestrun Starter Settings.kssstg"
cp "$data/Kestrun Starter Settings.kssstg" "$work/before"
status=0
"$tool" --write >/dev/null 2>"$work/errors" || status=$?
[ "$status" = 1 ]
grep -q 'could not be read whole' "$work/errors"
grep -q 'not written' "$work/errors"
cmp "$data/Kestrun Starter Settings.kssstg" "$work/before"

"$tool" -h | grep -q -- '--check-certificate'
status=0
"$tool" --bogus 2>/dev/null || status=$?
[ "$status" = 2 ]
echo "ks-settings: all checks passed"
