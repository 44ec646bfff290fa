#!/usr/bin/env bash
# Runs `quillet --selftest` under Xvfb with a temporary HOME.
#   run_selftest.sh QUILLET pass            every check must pass
#   run_selftest.sh QUILLET broken ASSETS   a copy of ASSETS with a broken page
#                                           script must fail, naming the error
#   run_selftest.sh QUILLET folder FAKE     every check passes, analysing a folder
#                                           with FAKE (fake-llama-server) as model
set -u
exe=$1
mode=$2
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home
export WEBKIT_DISABLE_COMPOSITING_MODE=1 GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
# GTK and WebKit keep caches for the life of the process; leak reports there
# say nothing about Quillet.
export ASAN_OPTIONS=detect_leaks=0
export GTK_THEME=Adwaita
unset QUILLET_ASSETS

if [ "$mode" = broken ]; then
  cp -r "$3" "$home/assets"
  { printf 'throw new Error("deliberately broken settings page");\n'; cat "$3/settings.js"; } > "$home/assets/settings.js"
  export QUILLET_ASSETS=$home/assets
fi

args=(--selftest)
if [ "$mode" = folder ]; then
  fake=$3
  port=$(( 20000 + RANDOM % 20000 ))
  : >"$home/model.gguf"
  "$fake" --port "$port" --model "$home/model.gguf" 2>"$home/fake.log" &
  fake_pid=$!
  trap 'kill $fake_pid 2>/dev/null; rm -rf "$home"' EXIT
  mkdir -p "$home/.corvane" "$home/mixed"
  printf '{"base_url": "http://127.0.0.1:%d/v1", "fallback_base_url": "http://127.0.0.1:9/v1", "manage_server": false, "update_check": false, "onboarded": true}\n' "$port" >"$home/.corvane/config.json"
  printf 'Invoice from ACME for March rent\n' >"$home/mixed/invoice.txt"
  printf 'Notes from the garden club meeting\n' >"$home/mixed/notes.md"
  printf 'From: a@example.com\r\nSubject: Trip plans\r\n\r\nLet us go to the lakes.\r\n' >"$home/mixed/trip.eml"
  for _ in $(seq 1 50); do
    grep -q "listening" "$home/fake.log" 2>/dev/null && break
    sleep 0.1
  done
  args+=(--folder "$home/mixed")
fi

out=$(xvfb-run -a -s "-screen 0 1280x900x24" "$exe" "${args[@]}" 2>"$home/stderr")
status=$?
echo "$out"
if [ "$mode" = folder ]; then
  [ $status -eq 0 ] || { echo "self-test with a folder failed with status $status"; tail -20 "$home/stderr"; exit 1; }
  grep -q "13/13 checks passed" <<<"$out" || { echo "expected 13/13 checks"; exit 1; }
  grep -q "\[PASS\] shell Analyze streamed cards on mixed" <<<"$out" || { echo "no cards streamed"; exit 1; }
  ls "$home/mixed" | grep -q invoice.txt || { echo "the self-test must not rename anything"; exit 1; }
  exit 0
fi
if [ "$mode" = pass ]; then
  [ $status -eq 0 ] || { echo "self-test failed with status $status"; tail -20 "$home/stderr"; exit 1; }
  grep -q "12/12 checks passed" <<<"$out" || { echo "expected 12/12 checks"; exit 1; }
  exit 0
fi
[ $status -ne 0 ] || { echo "a broken page script must fail the self-test"; exit 1; }
grep -q "\[FAIL\] Settings view renders" <<<"$out" || { echo "expected the Settings check to fail"; exit 1; }
grep -q "deliberately broken settings page" <<<"$out" || { echo "window.__err must name the error"; exit 1; }
grep -q "\[PASS\] Rename view renders" <<<"$out" || { echo "the other pages must keep working"; exit 1; }
echo "broken page script reported as expected"
