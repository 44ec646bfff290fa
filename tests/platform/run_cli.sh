#!/usr/bin/env bash
# quillet-cli: one call, and a session of several calls with their answers in order.
set -eu
cli=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home
out=$("$cli" call rename_example '["generic", "kebab"]')
[ "$out" = '"e.g. golden-retriever-running-on-beach"' ] || { echo "call gave: $out"; exit 1; }
session=$(printf '%s\n' '{"op": "settings_set_compact", "args": [true], "id": 1}' \
  '{"op": "no_such_op", "id": 2}' '{"op": "rename_folder_state", "args": ["/"], "id": 3}' | "$cli" session)
lines=$(wc -l <<<"$session")
[ "$lines" -eq 3 ] || { echo "expected 3 lines, got: $session"; exit 1; }
head -1 <<<"$session" | grep -q '"id":1,"result":{"ok":true,"compact":true}' || { echo "bad line 1: $session"; exit 1; }
sed -n 2p <<<"$session" | grep -q '"error":"unknown operation: no_such_op"' || { echo "bad line 2: $session"; exit 1; }
tail -1 <<<"$session" | grep -q '"name":"/"' || { echo "bad line 3: $session"; exit 1; }
grep -q '"compact_list": true' "$home/.corvane/config.json" || { echo "set_compact did not save"; exit 1; }
"$cli" bogus >/dev/null 2>&1 && { echo "usage errors must fail"; exit 1; }
echo "cli ok"
