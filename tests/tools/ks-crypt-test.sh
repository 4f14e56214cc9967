#!/usr/bin/env bash
# ks-crypt from outside: the forms it prints read back, and a pair it writes describes
# itself as the server will see it.
set -euo pipefail
tool=$1
. "$(dirname "$0")/test-common.sh" ks-crypt-test

form=$(printf 'pass word\n' | "$tool" encrypt)
[ "$(printf '%s\n' "$form" | "$tool" decrypt)" = "pass word" ]
[ "$("$tool" encrypt x)" != "$("$tool" encrypt x)" ]    # fresh nonce each time
! "$tool" decrypt "not-base64!" 2>/dev/null
[ "$("$tool" hash secret | wc -c)" -eq 129 ]              # 128 hex digits and a newline

"$tool" selfsigned ks-tool.example "$work/cert.pem" "$work/key.pem" >"$work/report"
grep -qx 'subject: ks-tool.example' "$work/report"
grep -qx 'self-signed: yes' "$work/report"
[ "$(stat -c %a "$work/key.pem")" = 600 ]
"$tool" describe "$work/cert.pem" "$work/key.pem" | grep -qx 'name: ks-tool.example'
! "$tool" bogus 2>/dev/null
echo "ks-crypt: all checks passed"
