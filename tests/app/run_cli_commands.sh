#!/usr/bin/env bash
# The commands of quillet-cli for people, against the test model server:
#   run_cli_commands.sh QUILLET_CLI FAKE_LLAMA_SERVER
# Each check prints one line; the first failure ends the script with status 1.
set -u
cli=$1
fake=$2
home=$(mktemp -d)
fake_pid=
cleanup() {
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

# The model server: quick default answers; files saying "slowfile" take a
# second each, files saying "brokenfile" get a server error (every chat is
# logged, so a check can wait for a file to reach it); a picture (only
# doctor sends one) is answered with terminal control sequences: a window
# title, a clear screen, a clipboard write, a C1 CSI colour and a line of
# its own.
cat >"$home/script.json" <<'EOF'
{"log_chats": true, "rules": [
  {"has_image": true, "reply": "2024-03-15 | \u001b]0;pwned\u0007acme | \u001b[2J\u001b[Hinvoice | \u001b]52;c;ZXZpbA==\u0007rent\u009b31m\nReady."},
  {"contains": ["slowfile"], "delay_seconds": 1.0, "reply": "2024-03-15 | acme | invoice | rent"},
  {"contains": ["brokenfile"], "status": 500, "reply": "model crashed"},
  {"contains": ["Query: vegetable gardening"], "reply": "2, 1"}
]}
EOF
start_fake_server "$home/script.json"

write_config() { # base URL
  mkdir -p "$home/.corvane"
  printf '{"base_url": "%s", "fallback_base_url": "http://127.0.0.1:9/v1", "manage_server": false, "update_check": false, "onboarded": true, "max_retries": 0}\n' \
    "$1" >"$home/.corvane/config.json"
}
write_config "http://127.0.0.1:$port/v1"

# A folder of three distinct text files.
make_folder() {
  mkdir -p "$1"
  printf 'Invoice from ACME for March rent 2024-03-15\n' >"$1/invoice.txt"
  printf 'Notes from the garden club meeting about tomatoes\n' >"$1/notes.md"
  printf 'From: a@example.com\r\nSubject: Trip plans\r\n\r\nLet us go to the lakes in June.\r\n' >"$1/trip.eml"
}
listing() { (cd "$1" && find . -type f | sort); }

# --- usage -----------------------------------------------------------------
for c in rename undo history ops search doctor; do
  "$cli" "$c" --help >"$home/out" 2>&1 || fail "$c --help must succeed"
  grep -q "usage: quillet-cli $c" "$home/out" || fail "$c --help prints its usage"
  # Asked only for its usage, a command leaves no app folder behind.
  fresh=$(mktemp -d)
  HOME=$fresh "$cli" "$c" --help >/dev/null 2>&1
  [ -z "$(ls -A "$fresh")" ] || fail "$c --help leaves nothing in HOME: $(ls -A "$fresh")"
  rm -rf "$fresh"
done
"$cli" --help | grep -q "quillet-cli rename DIR" || fail "the main usage lists rename"
"$cli" --help | head -1 | grep -q "^usage: quillet-cli rename DIR" ||
  fail "the commands for people come first: $("$cli" --help | head -1)"
"$cli" bogus >/dev/null 2>"$home/err"
[ $? -eq 2 ] && head -1 "$home/err" | grep -q "^quillet-cli: unknown command “bogus”$" ||
  fail "an unknown command says so: $(head -1 "$home/err")"
"$cli" rename >/dev/null 2>&1
[ $? -eq 2 ] || fail "rename without a folder is a usage error (2)"
"$cli" rename "$home" --bogus >/dev/null 2>&1
[ $? -eq 2 ] || fail "an unknown option is a usage error (2)"
"$cli" rename "$home" --format title 2>"$home/err" >/dev/null
[ $? -eq 2 ] && grep -q "kebab, snake, pascal_snake, spaces, camel" "$home/err" || fail "a bad --format lists the choices"
"$cli" rename "$home" --to "$home/x" --organize "$home/y" >/dev/null 2>&1
[ $? -eq 2 ] || fail "--to with --organize is a usage error"
"$cli" undo --batch two >/dev/null 2>&1
[ $? -eq 2 ] || fail "undo --batch takes a number"
pass "usage and --help"

# --- a folder that is not there --------------------------------------------
"$cli" rename "$home/nowhere" >"$home/out" 2>"$home/err"
[ $? -eq 2 ] || fail "a missing folder exits with 2"
grep -q "no such folder: $home/nowhere" "$home/err" || fail "a missing folder is named: $(cat "$home/err")"
pass "missing folder"

# --- dry run: a table, nothing renamed, nothing drawn on a pipe ------------
make_folder "$home/dry"
before=$(listing "$home/dry")
"$cli" rename "$home/dry" --format kebab >"$home/out" 2>"$home/err"
status=$?
[ $status -eq 0 ] || fail "a dry run exits with 0, not $status: $(cat "$home/err")"
[ "$(listing "$home/dry")" = "$before" ] || fail "a dry run renames nothing"
for f in invoice.txt notes.md trip.eml; do
  grep -qE "^[ ?] $f +→ [^ /]+\.${f##*.}\$" "$home/out" || fail "the table shows $f → its new name: $(cat "$home/out")"
done
grep -q "3 files analysed" "$home/out" || fail "the summary counts the files"
grep -q "Dry run — nothing was renamed" "$home/out" || fail "the dry run says so"
grep -q $'\r' "$home/err" && fail "no progress bar on a pipe"
[ -s "$home/err" ] && fail "a quiet run writes nothing to standard error: $(cat "$home/err")"
pass "dry run table"

# --- --json shape ------------------------------------------------------------
"$cli" rename "$home/dry" --format kebab --json >"$home/dry.json" 2>"$home/err" || fail "--json dry run"
jq -e '.dry_run == true and .interrupted == false and (.files | length) == 3
       and .summary.files == 3 and .summary.errors == 0 and .summary.renamed == 0
       and .batches == [] and (.folder | endswith("/dry"))' "$home/dry.json" >/dev/null ||
  fail "--json top level: $(cat "$home/dry.json")"
jq -e 'all(.files[]; (.path | startswith("/")) and (.old_name | type) == "string"
       and (.new_name | test("^[^ /]+\\.")) and .new_name != .old_name and .status == "proposed"
       and (.review | type) == "array" and .error == null)' "$home/dry.json" >/dev/null ||
  fail "--json files: $(cat "$home/dry.json")"
pass "--json shape"

# --- the naming styles by the window's words, and by the old names ----------
for style in smart Descriptive filing product auto generic document; do
  "$cli" rename "$home/dry" --profile "$style" >/dev/null 2>"$home/err" ||
    fail "--profile $style is taken: $(cat "$home/err")"
done
"$cli" rename "$home/dry" --profile bogus >/dev/null 2>"$home/err"
[ $? -eq 2 ] && grep -q "must be one of smart, descriptive, " "$home/err" ||
  fail "a wrong style lists the window's words: $(cat "$home/err")"
pass "naming styles"

# --- --apply renames to the names shown, and undo brings them back ---------
expected=$(jq -r '.files[].new_name' "$home/dry.json" | sort)
"$cli" rename "$home/dry" --format kebab --apply >"$home/out" 2>"$home/err"
[ $? -eq 0 ] || fail "--apply exits with 0: $(cat "$home/err")"
[ "$(ls "$home/dry" | sort)" = "$expected" ] || fail "the files carry the names of the dry run: $(ls "$home/dry")"
grep -q "Renamed 3 files.  Undo with: quillet-cli undo" "$home/out" || fail "the apply reports: $(cat "$home/out")"
"$cli" history --json >"$home/history.json" || fail "history --json"
jq -e '.[0].count == 3 and .[0].undone == 0 and (.[0].renames | length) == 3
       and (.[0].folder | endswith("/dry")) and (.[0].id | type) == "number"' "$home/history.json" >/dev/null ||
  fail "history --json: $(cat "$home/history.json")"
"$cli" history | grep -qE "^#[0-9]+ .*3 files .*/dry\$" || fail "history lists the batch: $("$cli" history)"
"$cli" history | grep -qE "^#[0-9]+ .* descriptive +/" || fail "history says the style as the window does: $("$cli" history)"
"$cli" undo >"$home/out" || fail "undo exits with 0"
grep -q "Reverted 3 renames." "$home/out" || fail "undo reports: $(cat "$home/out")"
[ "$(listing "$home/dry")" = "$before" ] || fail "undo restores the names"
"$cli" undo >"$home/out"
[ $? -eq 1 ] && grep -q "Nothing to undo." "$home/out" || fail "nothing left to undo exits with 1"
pass "--apply and undo"

# --- --only renames the files it matches and leaves the others out ---------
make_folder "$home/only"
"$cli" rename "$home/only" --format kebab --only '*.txt' --apply --json >"$home/only.json" 2>"$home/err"
[ $? -eq 0 ] || fail "--only exits with 0: $(cat "$home/err")"
[ -e "$home/only/notes.md" ] && [ -e "$home/only/trip.eml" ] || fail "--only leaves the other files: $(ls "$home/only")"
[ -e "$home/only/invoice.txt" ] && fail "--only renames the file it matches: $(ls "$home/only")"
jq -e '.summary.renamed == 1 and .summary.left_out == 2
       and ([.files[] | select(.status == "left_out") | .old_name] | sort) == ["notes.md", "trip.eml"]
       and ([.files[] | select(.status == "renamed") | .old_name]) == ["invoice.txt"]' "$home/only.json" >/dev/null ||
  fail "--only in --json: $(cat "$home/only.json")"
"$cli" undo >/dev/null || fail "undo after --only"
"$cli" rename "$home/only" --format kebab --only '*.md' >"$home/out" 2>"$home/err" || fail "--only dry run"
grep -qE "^  trip\.eml +→ .*\(left out by --only\)\$" "$home/out" || fail "the table marks the files left out: $(cat "$home/out")"
grep -q "2 files left out by --only \*.md" "$home/out" || fail "the summary counts them: $(cat "$home/out")"
"$cli" rename "$home/only" --only '' >/dev/null 2>&1
[ $? -eq 2 ] || fail "an empty --only is a usage error"
pass "--only"

# --- --to moves into one folder, undo --batch N brings them back -----------
make_folder "$home/src"
"$cli" rename "$home/src" --to "$home/out-folder" --apply --json >"$home/to.json" 2>"$home/err"
[ $? -eq 0 ] || fail "--to exits with 0: $(cat "$home/err")"
[ -z "$(ls "$home/src")" ] || fail "--to leaves nothing behind"
[ "$(ls "$home/out-folder" | sort)" = "$(jq -r '.files[].new_name' "$home/to.json" | sort)" ] ||
  fail "--to moves each file under its new name"
jq -e --arg d "$home/out-folder/" 'all(.files[]; .status == "renamed" and (.now | startswith($d)))
       and .summary.renamed == 3 and (.batches | length) == 1' "$home/to.json" >/dev/null ||
  fail "--to in JSON: $(cat "$home/to.json")"
batch=$(jq -r '.batches[0]' "$home/to.json")
"$cli" undo --batch "$batch" >"$home/out" || fail "undo --batch $batch: $(cat "$home/out")"
grep -q "Batch #$batch: reverted 3 renames." "$home/out" || fail "undo --batch reports: $(cat "$home/out")"
[ "$(listing "$home/src")" = "$(listing "$home/dry")" ] || fail "undo --batch moves the files back"
"$cli" undo --batch 99999 >"$home/out"
[ $? -eq 1 ] && grep -q "no such batch" "$home/out" || fail "an unknown batch is reported"
pass "--to and undo --batch"

# --- --organize files into category folders --------------------------------
"$cli" rename "$home/src" --organize "$home/sorted" --apply --json >"$home/org.json" 2>"$home/err"
[ $? -eq 0 ] || fail "--organize exits with 0: $(cat "$home/err")"
[ -z "$(ls "$home/src")" ] || fail "--organize leaves nothing behind"
[ "$(find "$home/sorted" -mindepth 2 -maxdepth 2 -type f | wc -l)" -eq 3 ] ||
  fail "--organize files each into a category folder: $(find "$home/sorted")"
jq -e --arg d "$home/sorted/" 'all(.files[]; .status == "renamed" and (.now | startswith($d)))
       and (.destination | startswith("organize:"))' "$home/org.json" >/dev/null ||
  fail "--organize in JSON: $(cat "$home/org.json")"
pass "--organize"

# --- a file the model fails on: shown, the rest renamed, exit 1 ------------
mkdir -p "$home/mixed"
printf 'Invoice from ACME for the brokenfile\n' >"$home/mixed/bad.txt"
printf 'Minutes of the rowing club\n' >"$home/mixed/good.txt"
"$cli" rename "$home/mixed" --apply >"$home/out" 2>"$home/err"
[ $? -eq 1 ] || fail "a failed file exits with 1"
grep -qE "^✗ bad.txt +The AI engine hit a snag" "$home/out" || fail "the failure is in the table: $(cat "$home/out")"
[ -f "$home/mixed/bad.txt" ] || fail "the failed file keeps its name"
[ ! -f "$home/mixed/good.txt" ] || fail "the other file is renamed"
grep -q "Renamed 1 file." "$home/out" || fail "one file renamed: $(cat "$home/out")"
pass "a failing file"

# --- empty files: skipped, said so, not a failure ---------------------------
mkdir -p "$home/empties"
printf 'Minutes of the rowing club\n' >"$home/empties/minutes.txt"
: >"$home/empties/zero.txt"
: >"$home/empties/zero.pdf"
"$cli" rename "$home/empties" >"$home/out" 2>"$home/err"
status=$?
[ $status -eq 0 ] || fail "a dry run with empty files exits with 0, not $status: $(cat "$home/out" "$home/err")"
for f in zero.txt zero.pdf; do
  grep -qE "^- $f +Skipped — the file is empty" "$home/out" || fail "$f is shown as skipped: $(cat "$home/out")"
done
grep -q "2 empty files skipped" "$home/out" || fail "the summary names the empty files: $(cat "$home/out")"
grep -q "failed" "$home/out" && fail "an empty file is no failure: $(cat "$home/out")"
"$cli" rename "$home/empties" --json >"$home/empties.json" 2>"$home/err" || fail "--json with empty files exits with 0"
jq -e '.summary.errors == 0 and .summary.skipped == 2
       and ([.files[] | select(.status == "skipped")] | length) == 2
       and ([.files[] | select(.status == "skipped") | .old_name] | sort) == ["zero.pdf", "zero.txt"]' \
  "$home/empties.json" >/dev/null || fail "empty files in JSON: $(cat "$home/empties.json")"
"$cli" rename "$home/empties" --apply >"$home/out" 2>"$home/err" || fail "--apply with empty files exits with 0"
[ -f "$home/empties/zero.txt" ] && [ -f "$home/empties/zero.pdf" ] || fail "empty files keep their names"
[ ! -f "$home/empties/minutes.txt" ] || fail "the other file is renamed"
pass "empty files"

# --- naming starts from the saved defaults, as in the window -------------
for fmt in snake kebab camel; do
  mkdir -p "$home/saved-$fmt"
  printf 'Invoice from ACME for March rent 2024-03-15\n' >"$home/saved-$fmt/invoice.txt"
done
jq '.name_format = "snake"' "$home/.corvane/config.json" >"$home/config.new" && mv "$home/config.new" "$home/.corvane/config.json"
"$cli" rename "$home/saved-snake" --json >"$home/saved.json" 2>"$home/err" || fail "a dry run with saved defaults"
jq -e '.files[0].new_name | test("^[a-z0-9]+(_[a-z0-9]+)+\\.txt$")' "$home/saved.json" >/dev/null ||
  fail "the saved format (snake) names the file: $(cat "$home/saved.json")"
"$cli" rename "$home/saved-kebab" --format kebab --json >"$home/saved.json" 2>"$home/err" || fail "--format over saved defaults"
jq -e '.files[0].new_name | test("^[a-z0-9]+(-[a-z0-9]+)+\\.txt$")' "$home/saved.json" >/dev/null ||
  fail "--format kebab wins over the saved format: $(cat "$home/saved.json")"
"$cli" rename "$home/saved-camel" --format camel --json >"$home/saved.json" 2>"$home/err" || fail "--format camel is accepted"
jq -e '.files[0].new_name | test("^[a-z0-9]+[A-Z][A-Za-z0-9]*\\.txt$")' "$home/saved.json" >/dev/null ||
  fail "--format camel names the file in camelCase: $(cat "$home/saved.json")"
jq '.name_format = "pascal_snake"' "$home/.corvane/config.json" >"$home/config.new" && mv "$home/config.new" "$home/.corvane/config.json"
pass "saved naming defaults and camel"

# --- --recursive with reused analyses: every folder, in turn ---------------
mkdir -p "$home/reused/a" "$home/reused/b" "$home/reused/c"
for d in a b c; do
  printf 'Invoice %s from ACME\n' "$d" >"$home/reused/$d/one.txt"
  printf 'Notes %s from the garden club\n' "$d" >"$home/reused/$d/two.md"
done
for round in 1 2 3 4 5; do
  "$cli" rename "$home/reused" --recursive --json >"$home/reused.json" 2>"$home/err"
  status=$?
  [ $status -eq 0 ] || fail "recursive run $round exits with 0, not $status: $(cat "$home/err")"
  jq -e '.summary.files == 6 and .summary.analysed == 6 and .notes == []' "$home/reused.json" >/dev/null ||
    fail "recursive run $round analyses every folder: $(jq -c '.summary, .notes' "$home/reused.json")"
done
pass "--recursive with reused analyses"

# --- --recursive --apply: the folders are one apply, one undo takes all -----
mkdir -p "$home/whole/a" "$home/whole/b/c"
printf 'Quick note one about apples\n' >"$home/whole/a/one.txt"
printf 'Quick note two about pears\n' >"$home/whole/b/two.txt"
printf 'Quick note three about plums\n' >"$home/whole/b/c/three.txt"
whole_before=$(listing "$home/whole")
"$cli" rename "$home/whole" --recursive --profile document --apply >"$home/out" 2>"$home/err" ||
  fail "recursive apply: $(cat "$home/err")"
grep -q "Renamed 3 files.  Undo with: quillet-cli undo$" "$home/out" ||
  fail "the recursive apply names one undo: $(cat "$home/out")"
[ "$(listing "$home/whole")" != "$whole_before" ] || fail "the recursive apply renamed the files"
"$cli" undo >"$home/out" || fail "undo after a recursive apply: $(cat "$home/out")"
[ "$(listing "$home/whole")" = "$whole_before" ] ||
  fail "one undo reverts every folder of the run: $(listing "$home/whole")"
pass "--recursive --apply and one undo"

# --- Ctrl-C in the middle: the folder done stays renamed and undoable, the
# folder in analysis is left untouched --------------------------------------
mkdir -p "$home/tree/a" "$home/tree/b"
printf 'Quick note one about apples\n' >"$home/tree/a/one.txt"
printf 'Quick note two about pears\n' >"$home/tree/a/two.txt"
for i in 1 2 3 4 5 6; do printf 'slowfile number %d\n' "$i" >"$home/tree/b/slow$i.txt"; done
tree_before=$(listing "$home/tree")
"$cli" rename "$home/tree" --recursive --profile document --apply >"$home/out" 2>"$home/err" &
pid=$!
for _ in $(seq 1 200); do
  [ -f "$home/tree/a/one.txt" ] || break
  sleep 0.1
done
[ -f "$home/tree/a/one.txt" ] && fail "the first folder was not renamed in time: $(cat "$home/err")"
# Into the slow folder's first file: its request has reached the server.
for _ in $(seq 1 200); do
  grep -q "slowfile number" "$home/fake.log" && break
  sleep 0.1
done
grep -q "slowfile number" "$home/fake.log" || fail "the slow folder was not reached in time: $(cat "$home/err")"
kill -INT "$pid"
wait "$pid"
status=$?
[ $status -eq 130 ] || fail "an interrupted run exits with 130, not $status: $(cat "$home/err")"
grep -q "Stopping after the file in flight" "$home/err" || fail "the stop is announced: $(cat "$home/err")"
grep -q "Interrupted — 2 files renamed and undoable; nothing else was changed." "$home/err" ||
  fail "the interruption is summed up: $(cat "$home/err")"
[ "$(listing "$home/tree/b")" = "$(printf './slow%d.txt\n' 1 2 3 4 5 6)" ] ||
  fail "the folder in analysis is untouched: $(listing "$home/tree/b")"
[ "$(find "$home/tree" -type f | wc -l)" -eq 8 ] || fail "no file is lost or doubled"
find "$home/tree" -name '.quillet-write-test-*' | grep -q . && fail "no write-test file is left"
"$cli" undo >"$home/out" || fail "the renamed folder is undoable: $(cat "$home/out")"
[ "$(listing "$home/tree")" = "$tree_before" ] || fail "undo restores the interrupted run's renames"
pass "Ctrl-C in the middle"

# --- search: by meaning with the model, by words without it ------------------
mkdir -p "$home/find"
printf 'Invoice from ACME for March rent\n' >"$home/find/rent.txt"
printf 'Notes from the garden club meeting about tomatoes\n' >"$home/find/garden.txt"
"$cli" search "$home/find" "vegetable gardening" --json >"$home/search.json" 2>"$home/err"
status=$?
[ $status -eq 0 ] || fail "a search that finds something exits with 0, not $status: $(cat "$home/err")"
jq -e --arg d "$home/find" '.folder == $d and .query == "vegetable gardening" and .interrupted == false
       and (.results | length) == 2 and all(.results[]; (.path | startswith($d))
       and .reason == "The AI judged this relevant") and .mode == "AI judge"' "$home/search.json" >/dev/null || fail "search --json: $(cat "$home/search.json")"
# A file that holds every word is found whatever the judge says, and says why.
"$cli" search "$home/find" "Garden tomatoes" --json >"$home/search.json" 2>"$home/err"
jq -e --arg f "$home/find/garden.txt" '[.results[] | select(.path == $f)
       | .reason == "contains “Garden” and “tomatoes”"] == [true]' "$home/search.json" >/dev/null ||
  fail "every word found: $(cat "$home/search.json")"
"$cli" search "$home/find" "vegetable gardening" >"$home/out" 2>&1 || fail "search prints: $(cat "$home/out")"
grep -qx "$home/find/[^ ]*" "$home/out" || fail "search lists paths: $(cat "$home/out")"
grep -q "^2 matches  ·  AI judge$" "$home/out" || fail "search counts its matches: $(cat "$home/out")"
"$cli" search "$home/find" >/dev/null 2>&1
[ $? -eq 2 ] || fail "search without a query is a usage error"
"$cli" search "$home/nowhere" "x" 2>"$home/err" >/dev/null
[ $? -eq 2 ] && grep -q "no such folder" "$home/err" || fail "search in a missing folder"
pass "search"

# --- doctor: the server's words, never its control sequences ---------------
"$cli" doctor >"$home/out" 2>"$home/err"
status=$?
[ $status -eq 0 ] || fail "doctor against the test server exits with 0, not $status: $(cat "$home/out" "$home/err")"
grep -q "Naming request" "$home/out" && grep -q "pwned" "$home/out" && grep -q "invoice" "$home/out" ||
  fail "doctor shows the reply: $(cat -v "$home/out")"
LC_ALL=C grep -q "$(printf '[\001-\010\013-\037\177]')" "$home/out" && fail "doctor prints control characters: $(cat -v "$home/out")"
LC_ALL=C grep -q "$(printf '\302[\200-\237]')" "$home/out" && fail "doctor prints C1 controls: $(cat -v "$home/out")"
grep -qF "$(printf '\357\277\275]52;c;ZXZpbA==\357\277\275rent\357\277\27531m')" "$home/out" ||
  fail "each control shows as U+FFFD: $(cat -v "$home/out")"
[ "$(wc -l <"$home/out")" -eq 5 ] && [ "$(grep -c '^Ready\.$' "$home/out")" -eq 1 ] ||
  fail "doctor keeps its own lines, and only those: $(cat -v "$home/out")"
pass "doctor"

# A key saved for a plain http:// server on another computer travels
# unencrypted with every request there: doctor says so.
printf '{"base_url": "http://192.0.2.10:8080/v1", "api_key": "a-key", "api_key_origin": "http://192.0.2.10:8080", "fallback_base_url": "http://127.0.0.1:9/v1", "manage_server": false, "update_check": false, "onboarded": true, "max_retries": 0}\n' \
  >"$home/.corvane/config.json"
"$cli" doctor >"$home/out" 2>"$home/err"
grep -qxF "  ! Your API key goes to 192.0.2.10 unencrypted (http://), so others on your network could read it. Use an https:// address if the server offers one." "$home/out" ||
  fail "doctor warns of a key sent in the clear: $(cat "$home/out" "$home/err")"
write_config "http://127.0.0.1:$port/v1"
"$cli" doctor >"$home/out" 2>&1
grep -q "unencrypted" "$home/out" && fail "no warning for the server on this computer: $(cat "$home/out")"
pass "doctor warns of a key sent in the clear"

# A judgement cut off at its length limit: that part is searched by its words.
kill "$fake_pid"
wait "$fake_pid" 2>/dev/null
start_fake_server '{"runaway_without_grammar": true}'
write_config "http://127.0.0.1:$port/v1"
"$cli" search "$home/find" "tomato gardening" --json >"$home/search.json" 2>"$home/err"
[ $? -eq 0 ] || fail "a cut-off judgement is no failed search: $(cat "$home/err" "$home/search.json")"
jq -e --arg f "$home/find/garden.txt" '[.results[].path] == [$f]
       and .results[0].reason == "Name or text contains your words"
       and (.mode | test("keywords for 1 part"))' "$home/search.json" >/dev/null ||
  fail "the cut-off part falls back to keywords: $(cat "$home/search.json")"
grep -q Regenerate "$home/search.json" "$home/err" && fail "no window words in the terminal"
pass "search with a judgement cut off"

# --- no model server ---------------------------------------------------------
write_config "http://127.0.0.1:9/v1"
make_folder "$home/offline"
"$cli" rename "$home/offline" >"$home/out" 2>"$home/err"
[ $? -eq 1 ] || fail "no server exits with 1"
grep -q "no model server answers at http://127.0.0.1:9/v1" "$home/err" || fail "no server is explained: $(cat "$home/err")"
grep -q "llama-server" "$home/err" && grep -q "ollama serve" "$home/err" && grep -q "fake-llama-server" "$home/err" ||
  fail "the advice names llama-server, Ollama and the test server"
pass "no model server"

# Without a model, search still finds files by their words.
"$cli" search "$home/find" "tomatoes" --json >"$home/search.json" 2>"$home/err"
[ $? -eq 0 ] || fail "a keyword search exits with 0: $(cat "$home/err")"
jq -e '(.mode | startswith("keyword")) and ([.results[].path | endswith("/find/garden.txt")] | any)' \
  "$home/search.json" >/dev/null || fail "keyword search: $(cat "$home/search.json")"
"$cli" search "$home/find" "zeppelins" >"$home/out" 2>&1
[ $? -eq 1 ] || fail "a search that finds nothing exits with 1"
pass "search without a model"

# --- a damaged history: kept aside, a new one started, said once, exit 1 ------
rm -f "$home/.corvane/history.db-wal" "$home/.corvane/history.db-shm"
printf 'not a database at all' >"$home/.corvane/history.db"
"$cli" history >"$home/out" 2>"$home/err"
[ $? -eq 1 ] || fail "history over a damaged file exits with 1"
grep -q "^quillet-cli: The rename history could not be read, so a new one was started; the damaged file was kept as $home/.corvane/history.db.damaged-" "$home/err" ||
  fail "the damaged history is reported: $(cat "$home/err")"
[ "$(grep -c "could not be read" "$home/err")" -eq 1 ] || fail "it is said once: $(cat "$home/err")"
grep -q "No renames yet" "$home/out" && fail "a lost history is not an empty one"
kept=$(ls "$home/.corvane"/history.db.damaged-* | grep -v -- '-wal$\|-shm$')
[ "$(cat "$kept")" = "not a database at all" ] || fail "the damaged file is kept as it was"
"$cli" history >"$home/out" 2>"$home/err"
[ $? -eq 0 ] && grep -q "No renames yet." "$home/out" && [ ! -s "$home/err" ] ||
  fail "the new history lists as empty, quietly: $(cat "$home/out" "$home/err")"
pass "a damaged history"

# --- ops -------------------------------------------------------------------
"$cli" ops >"$home/out" || fail "ops"
grep -qx rename_analyze "$home/out" && grep -qx rename_apply "$home/out" || fail "ops lists the bridge operations"
pass "ops"
echo "cli commands ok"
