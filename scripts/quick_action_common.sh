# Shared by the file-manager action installers; sourced, not run.
#
# install_action NAME COMMAND ID COMMENT
#   Installs NAME as a Nautilus script (~/.local/share/nautilus/scripts/NAME)
#   that runs `quillet-cli COMMAND FOLDER...` for the selected folders (the
#   current folder when nothing is selected), a Nemo action
#   (~/.local/share/nemo/actions/ID.nemo_action) and a Dolphin service menu
#   (~/.local/share/kio/servicemenus/ID.desktop) that run the same script on
#   the folders they are given. Each file is written whole and then renamed
#   into place. Exits non-zero with a message on standard error when
#   quillet-cli cannot be found.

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
# Nautilus passes the selection as arguments relative to the folder shown,
# which it makes the working folder, and also as absolute paths, one a line,
# in NAUTILUS_SCRIPT_SELECTED_FILE_PATHS; Nemo and Dolphin pass absolute
# paths. The arguments are exact even for a name with a line break in it.
selected=("\$@")
if [ \$# -eq 0 ] && [ -n "\${NAUTILUS_SCRIPT_SELECTED_FILE_PATHS:-}" ]; then
  while IFS= read -r f; do
    [ -z "\$f" ] || selected+=("\$f")
  done <<<"\$NAUTILUS_SCRIPT_SELECTED_FILE_PATHS"
fi
folders=()
for f in "\${selected[@]}"; do
  case \$f in /*) ;; *) f=\$PWD/\$f ;; esac
  if [ -d "\$f" ]; then
    folders+=("\$f")
  elif [ -e "\$f" ]; then
    folders+=("\$(dirname -- "\$f")")
  fi
done
[ \${#selected[@]} -gt 0 ] || folders=("\$PWD")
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

# One argument of a desktop entry's Exec key (Nemo actions and Dolphin
# service menus read theirs alike): double-quoted with the quoting's escapes,
# then the file format's own backslash escape on top.
exec_arg() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//\`/\\\`}
  s=${s//\$/\\\$}
  s="\"$s\""
  printf '%s' "${s//\\/\\\\}"
}

# Writes standard input to FILE through a temporary file beside it, with
# MODE, so that a file manager never reads half a file.
write_whole() {
  local file=$1 mode=$2 tmp
  mkdir -p "$(dirname -- "$file")"
  tmp=$(mktemp "$(dirname -- "$file")/.quillet-XXXXXX")
  cat >"$tmp"
  chmod "$mode" "$tmp"
  mv -f "$tmp" "$file"
}

install_action() {
  local name=$1 command=$2 id=$3 comment=$4
  local here cli target exec
  here=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd -P)
  cli=$(find_quillet_cli "$here") || {
    echo "quillet-cli not found (looked beside $here and on PATH)" >&2
    return 1
  }
  target="$HOME/.local/share/nautilus/scripts/$name"
  action_script "$cli" "$command" "$name" | write_whole "$target" 755
  exec=$(exec_arg "$target")

  write_whole "$HOME/.local/share/nemo/actions/$id.nemo_action" 644 <<ACTION
[Nemo Action]
Active=true
Name=$name
Comment=$comment
Exec=$exec %F
Icon-Name=folder
Selection=notnone
Extensions=dir;
ACTION

  # KDE reads service menus from its user folder only when they are
  # executable. X-KDE-ServiceTypes is for KDE 5; KDE 6 goes by MimeType.
  write_whole "$HOME/.local/share/kio/servicemenus/$id.desktop" 755 <<MENU
[Desktop Entry]
Type=Service
Name=$name
X-KDE-ServiceTypes=KonqPopupMenu/Plugin
MimeType=inode/directory;
Actions=run;
Icon=folder

[Desktop Action run]
Name=$name
Icon=folder
Exec=${exec//%/%%} %F
MENU
}
