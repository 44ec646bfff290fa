#!/usr/bin/env bash
# quillet-cli: one call, and a session of several calls answered by id (they run concurrently).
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
grep -q '^{"id":1,"result":{"ok":true,"compact":true}}$' <<<"$session" || { echo "bad answer 1: $session"; exit 1; }
grep '^{"id":2,' <<<"$session" | grep -q '"error":"unknown operation: no_such_op"' || { echo "bad answer 2: $session"; exit 1; }
grep '^{"id":3,' <<<"$session" | grep -q '"name":"/"' || { echo "bad answer 3: $session"; exit 1; }
# Calls overlap: a slow call does not hold back a quick one behind it.
many=$(for i in $(seq 1 40); do printf '{"op": "rename_example", "args": ["generic", "kebab"], "id": %d}\n' "$i"; done | "$cli" session)
for i in $(seq 1 40); do
  grep -q "^{\"id\":$i,\"result\":\"e.g. golden-retriever-running-on-beach\"}\$" <<<"$many" || { echo "no answer for id $i: $many"; exit 1; }
done
grep -q '"compact_list": true' "$home/.corvane/config.json" || { echo "set_compact did not save"; exit 1; }
# A line nested 200,000 levels deep is refused, and the calls around it are answered.
deep=$(head -c 200000 /dev/zero | tr '\0' '[')
hostile=$( { printf '%s\n' '{"op": "rename_example", "args": ["generic", "kebab"], "id": 1}'
  printf '{"op": "rename_example", "args": %s, "id": 2}\n' "$deep"
  printf '%s\n' '{"op": "rename_example", "args": ["generic", "snake"], "id": 3}'; } | "$cli" session)
[ "$(wc -l <<<"$hostile")" -eq 3 ] || { echo "expected 3 answers, got: ${hostile:0:300}"; exit 1; }
grep -q '^{"error":"JSON nested deeper than 64 levels"}$' <<<"$hostile" || { echo "the deep line is refused: ${hostile:0:300}"; exit 1; }
grep -q '^{"id":1,"result":"e.g. golden-retriever-running-on-beach"}$' <<<"$hostile" &&
  grep -q '^{"id":3,"result":"e.g. golden_retriever_running_on_beach"}$' <<<"$hostile" ||
  { echo "the calls around a deep line are answered: ${hostile:0:300}"; exit 1; }
# The same nesting in config.json: the call is answered from defaults, the file moved aside.
printf '{"model": %s}' "$deep" >"$home/.corvane/config.json"
out=$(timeout 20 "$cli" call rename_example '["generic", "kebab"]')
[ "$out" = '"e.g. golden-retriever-running-on-beach"' ] || { echo "a deep config.json gave: $out"; exit 1; }
[ -f "$home/.corvane/config.json.bad" ] || { echo "a deep config.json is moved aside"; exit 1; }
"$cli" bogus >/dev/null 2>&1 && { echo "usage errors must fail"; exit 1; }
echo "cli ok"
