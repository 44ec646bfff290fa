#!/usr/bin/env bash
# One Quillet per session: a second `quillet DIR` hands DIR to the running
# window (which analyses it) and exits 0.
#   run_single_instance.sh QUILLET FAKE_LLAMA_SERVER
# Runs itself again inside Xvfb and a private D-Bus session.
set -u
exe=$1
fake=$2
if [ -z "${QUILLET_INSIDE_SESSION:-}" ]; then
  export QUILLET_INSIDE_SESSION=1
  exec xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- bash "$0" "$@"
fi

home=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home
export WEBKIT_DISABLE_COMPOSITING_MODE=1 GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 GTK_THEME=Adwaita
export ASAN_OPTIONS=detect_leaks=0
unset QUILLET_ASSETS

fail() {
  echo "FAIL: $*" >&2
  echo "--- first quillet:" >&2; tail -n 30 "$home/first.log" >&2
  echo "--- model server:" >&2; grep -v '"messages"' "$home/fake.log" | tail -n 10 >&2
  exit 1
}

# --version answers without a window (and without the usage).
version=$("$exe" --version 2>&1)
[ $? -eq 0 ] && [ "$version" = "quillet 0.1.0" ] || fail "--version printed: $version"
"$exe" --no-such-option >/dev/null 2>"$home/usage.log"
[ $? -eq 2 ] && grep -q "quillet --version" "$home/usage.log" || fail "a bad option prints the usage and exits 2"

: >"$home/model.gguf"
. "$(dirname "$0")/../support/fake_server.sh"
start_fake_server '{"log_chats": true}' --model "$home/model.gguf"
pids+=("$fake_pid")
mkdir -p "$home/.corvane" "$home/later"
printf '{"base_url": "http://127.0.0.1:%d/v1", "fallback_base_url": "http://127.0.0.1:9/v1", "manage_server": false, "update_check": false, "onboarded": true}\n' "$port" >"$home/.corvane/config.json"
printf 'Minutes of the lighthouse keepers association\n' >"$home/later/minutes.txt"

"$exe" >"$home/first.log" 2>&1 &
first=$!
pids+=($first)
# The first window owns the application name once it has registered.
for _ in $(seq 1 300); do
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner io.github.quillet.Quillet 2>/dev/null | grep -q true && break
  kill -0 "$first" 2>/dev/null || fail "the first quillet exited early"
  sleep 0.1
done
gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.NameHasOwner io.github.quillet.Quillet | grep -q true ||
  fail "the first quillet never took its name on the session bus"

timeout 30 "$exe" "$home/later" >"$home/second.log" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "the second quillet exited $status: $(cat "$home/second.log")"
kill -0 "$first" 2>/dev/null || fail "the first quillet is gone after the second ran"

# The running window analyses the folder it was handed: its text reaches the model.
for _ in $(seq 1 600); do
  grep -q "lighthouse keepers" "$home/fake.log" && break
  sleep 0.1
done
grep -q "lighthouse keepers" "$home/fake.log" || fail "the running window did not analyse the folder it was handed"
echo "second launch handed over the folder and exited 0; the running window analysed it"
