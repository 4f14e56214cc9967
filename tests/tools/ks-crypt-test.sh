#!/usr/bin/env bash
# ks-crypt from outside: the forms it prints read back, and a pair it writes describes
# itself as the server will see it.
set -euo pipefail
tool=$1
. "$(dirname "$0")/test-common.sh" ks-crypt-test

form=$(printf 'pass word\n' | "$tool" encrypt)
[ "$(printf '%s\n' "$form" | "$tool" decrypt)" = "pass word" ]
[ "$("$tool" encrypt x)" != "$("$tool" encrypt x)" ]    # fresh nonce each time
# "! cmd" would not stop the script under set -e: a refusal is checked explicitly.
if "$tool" decrypt "not-base64!" 2>/dev/null; then fail "a form that is not Base64 decrypted"; fi
[ "$("$tool" hash secret | wc -c)" -eq 129 ]              # 128 hex digits and a newline

"$tool" selfsigned ks-tool.example "$work/cert.pem" "$work/key.pem" >"$work/report"
grep -qx 'subject: ks-tool.example' "$work/report"
grep -qx 'self-signed: yes' "$work/report"
[ "$(stat -c %a "$work/key.pem")" = 600 ]
"$tool" describe "$work/cert.pem" "$work/key.pem" | grep -qx 'name: ks-tool.example'
if "$tool" bogus 2>/dev/null; then fail "an unknown command succeeded"; fi
echo "ks-crypt: all checks passed"
