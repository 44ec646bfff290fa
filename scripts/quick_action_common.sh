# Shared by the file-manager action installers; sourced, not run.
#
# install_action NAME COMMAND NEMO_ID COMMENT
#   Installs NAME as a Nautilus script (~/.local/share/nautilus/scripts/NAME)
#   that runs `quillet-cli COMMAND FOLDER...` for the selected folders (the
#   current folder when nothing is selected), and, where Nemo is present, a
#   Nemo action NEMO_ID.nemo_action that runs the same script. Exits non-zero
#   with a message on standard error when quillet-cli cannot be found.

# quillet-cli: $QUILLET_CLI, beside this installer, the installed layout
# (<prefix>/share/quillet/scripts beside <prefix>/bin), then PATH.
find_quillet_cli() {
  local here=$1 c
  for c in "${QUILLET_CLI:-}" "$here/quillet-cli" "$here/../../../bin/quillet-cli"; do
    if [ -n "$c" ] && [ -f "$c" ] && [ -x "$c" ]; then
      printf '%s/%s\n' "$(cd "$(dirname "$c")" && pwd -P)" "$(basename "$c")"
      return 0
    fi
  done
  command -v quillet-cli 2>/dev/null
}

# The action script itself. $1 = quillet-cli's path, $2 = its command,
# $3 = the action's name.
action_script() {
  local cli command name
  cli=$(printf '%q' "$1")
  command=$2
  name=$3
  cat <<SCRIPT
#!/usr/bin/env bash
# $name: installed by Quillet from the Settings page. Runs
# "quillet-cli $command" for the folders selected in the file manager, or for
# the folder shown when nothing is selected (a selected file stands for its
# folder).
cli=$cli
if [ ! -x "\$cli" ]; then
  cli=\$(command -v quillet-cli) || { echo "$name: quillet-cli not found" >&2; exit 1; }
fi
folders=()
for f in "\$@"; do
  if [ -d "\$f" ]; then
    folders+=("\$f")
  elif [ -e "\$f" ]; then
    folders+=("\$(dirname -- "\$f")")
  fi
done
[ \$# -gt 0 ] || folders=("\$PWD")
[ \${#folders[@]} -gt 0 ] || exit 0
"\$cli" $command "\${folders[@]}" || exit 1
SCRIPT
  if [ "$command" = inbox-add ]; then
    # Requests wait in the inbox until Quillet runs; start it when its
    # heartbeat is missing or stale, so the folder opens now.
    cat <<'SCRIPT'
alive="$HOME/.corvane/app.alive"
beat=0
[ -f "$alive" ] && beat=$(cut -d. -f1 <"$alive" 2>/dev/null)
case $beat in '' | *[!0-9]*) beat=0 ;; esac
if [ $(($(date +%s) - beat)) -gt 120 ]; then
  app="$(dirname -- "$cli")/quillet"
  [ -x "$app" ] || app=$(command -v quillet) || exit 0
  setsid "$app" </dev/null >/dev/null 2>&1 &
fi
SCRIPT
  fi
  echo "exit 0"
}

install_action() {
  local name=$1 command=$2 nemo_id=$3 comment=$4
  local here cli scripts target tmp
  here=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd -P)
  cli=$(find_quillet_cli "$here") || {
    echo "quillet-cli not found (looked beside $here and on PATH)" >&2
    return 1
  }
  scripts="$HOME/.local/share/nautilus/scripts"
  mkdir -p "$scripts"
  target="$scripts/$name"
  tmp=$(mktemp "$scripts/.quillet-XXXXXX")
  action_script "$cli" "$command" "$name" >"$tmp"
  chmod 755 "$tmp"
  mv -f "$tmp" "$target"

  if command -v nemo >/dev/null 2>&1 || [ -d "$HOME/.local/share/nemo" ]; then
    local actions="$HOME/.local/share/nemo/actions"
    mkdir -p "$actions"
    tmp=$(mktemp "$actions/.quillet-XXXXXX")
    cat >"$tmp" <<ACTION
[Nemo Action]
Name=$name
Comment=$comment
Exec="$target" %F
Selection=notnone
Extensions=dir;
Icon-Name=folder-symbolic
ACTION
    mv -f "$tmp" "$actions/$nemo_id.nemo_action"
  fi
}
