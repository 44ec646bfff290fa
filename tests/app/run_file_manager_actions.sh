#!/usr/bin/env bash
# The file-manager actions end to end, against the test model server:
#   run_file_manager_actions.sh QUILLET_CLI FAKE_LLAMA_SERVER SCRIPTS_DIR
# Installs "Rename in Quillet" and "Watch in Quillet" into a temporary HOME
# (whose name has a blank, as many do), checks the Nemo actions and Dolphin
# service menus, starts a running session, runs the Nautilus script the way
# Nautilus does and follows the folder to the Rename page's analysis.
# Each check prints one line; the first failure ends the script with status 1.
set -u
cli=$1
fake=$2
scripts=$3
home=$(mktemp -d "${TMPDIR:-/tmp}/quillet actions.XXXXXX")
fake_pid=
session_pid=
cleanup() {
  exec 3>&-
  if [ -n "$session_pid" ]; then
    kill "$session_pid" 2>/dev/null
    wait "$session_pid" 2>/dev/null
  fi
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home
export ASAN_OPTIONS=detect_leaks=0

fail() {
  echo "FAIL: $*"
  exit 1
}
pass() { echo "ok: $*"; }
. "$(dirname "$0")/../support/fake_server.sh"

# Waits up to 20 s for the session's output to hold a line matching the jq
# filter $1 (further arguments go to jq, such as --arg NAME VALUE); prints
# that line.
await_line() {
  local filter=$1 line
  shift
  for _ in $(seq 1 200); do
    line=$(jq -c "$@" "select($filter)" "$home/session.out" 2>/dev/null | head -n 1)
    [ -n "$line" ] && { printf '%s\n' "$line"; return 0; }
    sleep 0.1
  done
  return 1
}

# --- installing ------------------------------------------------------------
QUILLET_CLI=$cli bash "$scripts/install_rename_quick_action.sh" || fail "the rename installer"
QUILLET_CLI=$cli bash "$scripts/install_watch_quick_action.sh" || fail "the watch installer"
share=$home/.local/share
for name in "Rename in Quillet" "Watch in Quillet"; do
  [ -x "$share/nautilus/scripts/$name" ] || fail "no executable Nautilus script $name"
done
pass "Nautilus scripts installed"

# Exec as a desktop entry reader takes it: the file format's escapes undone,
# then the arguments split with the shell's double-quote rules.
exec_words() { # FILE
  local value
  value=$(sed -n 's/^Exec=//p' "$1")
  value=${value//\\\\/\\}
  eval "words=($value)"
}
for id in quillet-rename quillet-watch; do
  name=$([ $id = quillet-rename ] && echo "Rename in Quillet" || echo "Watch in Quillet")
  nemo=$share/nemo/actions/$id.nemo_action
  [ -f "$nemo" ] || fail "no Nemo action $id"
  [ "$(head -n 1 "$nemo")" = "[Nemo Action]" ] || fail "$id.nemo_action lacks its group"
  for key in "Name=$name" "Selection=notnone" "Extensions=dir;" "Active=true"; do
    grep -qxF "$key" "$nemo" || fail "$id.nemo_action lacks $key"
  done
  exec_words "$nemo"
  [ "${words[0]}" = "$share/nautilus/scripts/$name" ] && [ "${words[1]}" = "%F" ] ||
    fail "$id.nemo_action runs: ${words[*]}"

  menu=$share/kio/servicemenus/$id.desktop
  [ -x "$menu" ] || fail "no executable Dolphin service menu $id"
  for key in "Type=Service" "X-KDE-ServiceTypes=KonqPopupMenu/Plugin" "MimeType=inode/directory;" \
    "Actions=run;" "[Desktop Action run]" "Name=$name"; do
    grep -qxF "$key" "$menu" || fail "$id.desktop lacks $key"
  done
  # desktop-file-validate knows only application entries: the two keys it
  # refuses for a KDE service are the ones that make it a service menu.
  problems=$(desktop-file-validate "$menu" 2>&1 |
    grep -v -E 'key "(MimeType|Actions)" is present in group "Desktop Entry", but the type is "Service"')
  [ -z "$problems" ] || fail "desktop-file-validate $id.desktop: $problems"
  exec_words "$menu"
  [ "${words[0]}" = "$share/nautilus/scripts/$name" ] && [ "${words[1]}" = "%F" ] ||
    fail "$id.desktop runs: ${words[*]}"
done
pass "Nemo actions and Dolphin service menus"

# Paths with the characters a desktop entry's Exec must escape survive.
odd='/tmp/a "b" $c \d `e` %f'
quoted=$(bash -c '. "$0/quick_action_common.sh"; exec_arg "$1"' "$scripts" "$odd")
printf 'Exec=%s %%F\n' "$quoted" >"$home/odd.desktop"
exec_words "$home/odd.desktop"
[ "${words[0]}" = "$odd" ] || fail "exec_arg round trip gave: ${words[0]}"
pass "Exec quoting"

# --- a running session -----------------------------------------------------
start_fake_server '{}'
mkdir -p "$home/.corvane"
printf '{"base_url": "http://127.0.0.1:%s/v1", "fallback_base_url": "http://127.0.0.1:9/v1", "manage_server": false, "update_check": false, "onboarded": true, "max_retries": 0, "watch_poll_seconds": 1}\n' \
  "$port" >"$home/.corvane/config.json"

mkfifo "$home/session.in"
"$cli" session --running <"$home/session.in" >"$home/session.out" 2>"$home/session.err" &
session_pid=$!
exec 3>"$home/session.in"
for _ in $(seq 1 100); do
  [ -s "$home/.corvane/app.alive" ] && break
  sleep 0.1
done
[ -s "$home/.corvane/app.alive" ] || fail "the session wrote no heartbeat: $(cat "$home/session.err")"
pass "session running"

folder="$home/Scans 2025"
mkdir -p "$folder"
printf 'Invoice from ACME for March rent 2024-03-15\n' >"$folder/invoice.txt"
printf 'Notes from the garden club meeting about tomatoes\n' >"$folder/notes.md"
printf 'From: a@example.com\r\nSubject: Trip plans\r\n\r\nLet us go to the lakes in June.\r\n' >"$folder/trip.eml"

# As Nautilus runs a script: in the folder shown, the selection as names
# relative to it and as absolute paths, one a line.
(cd "$home" && NAUTILUS_SCRIPT_SELECTED_FILE_PATHS="$folder"$'\n' \
  NAUTILUS_SCRIPT_CURRENT_URI="file://$home" \
  "$share/nautilus/scripts/Rename in Quillet" "Scans 2025") || fail "the Nautilus script failed"
hook=$(await_line '.hook.name == "__dropFolder"') ||
  fail "the session never opened the folder: $(cat "$home/session.out")"
[ "$(jq -r '.hook.args[0]' <<<"$hook")" = "$folder" ] || fail "the session opened: $hook"
pass "the inbox request reached the session's Rename page"

# What the Rename page does with a dropped folder: its state, then an
# analysis with the page's run options.
options='{"default_profile": "auto", "name_format": "pascal_snake", "date_mode": "none", "date_source": "modified", "filename_language": "en", "instruction": "", "reuse": true}'
jq -cn --arg f "$folder" '{op: "rename_folder_state", args: [$f], id: 1}' >&3
jq -cn --arg f "$folder" --argjson o "$options" '{op: "rename_analyze", args: [$f, $o], id: 2}' >&3
state=$(await_line '.id == 1') || fail "no folder state"
[ "$(jq -r '.result.ok' <<<"$state")" = true ] || fail "folder state: $state"
started=$(await_line '.id == 2') || fail "no answer to the analysis"
[ "$(jq -c '.result | del(.run)' <<<"$started")" = '{"ok":true,"total":3}' ] || fail "analysis: $started"
await_line '.push.page == "rename" and .push.event == "done"' >/dev/null ||
  fail "the analysis never finished: $(cat "$home/session.out")"
cards=$(jq -r 'select(.push.event == "card") | .push.payload.row.path' "$home/session.out" | sort)
expected=$(printf '%s\n' "$folder/invoice.txt" "$folder/notes.md" "$folder/trip.eml")
[ "$cards" = "$expected" ] || fail "the analysis showed: $cards"
pass "the Rename page analysed the folder: 3 review rows"

# Nothing selected in another window: the folder shown, from the environment
# alone; and a Dolphin/Nemo-style absolute path for "Watch in Quillet".
other="$home/Other place"
mkdir -p "$other"
(cd / && NAUTILUS_SCRIPT_SELECTED_FILE_PATHS="$other"$'\n' \
  "$share/nautilus/scripts/Rename in Quillet") || fail "the script with the environment alone"
await_line '.hook.name == "__dropFolder" and .hook.args[0] == $f' --arg f "$other" >/dev/null ||
  fail "the selection from the environment was not opened: $(cat "$home/session.out")"
pass "the selection from NAUTILUS_SCRIPT_SELECTED_FILE_PATHS"

"$share/nautilus/scripts/Watch in Quillet" "$folder" || fail "the watch script failed"
jq -e --arg f "$folder" '.watched_folders | index($f)' "$home/.corvane/config.json" >/dev/null ||
  fail "the folder is not watched: $(cat "$home/.corvane/config.json")"
pass "Watch in Quillet adds the folder to the watched folders"

exec 3>&-
wait "$session_pid" || fail "the session ended with an error: $(cat "$home/session.err")"
session_pid=
echo "file-manager actions ok"
