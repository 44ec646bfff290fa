#!/usr/bin/env bash
# Every include line names its layer, and a layer includes only itself and
# the layers below it: core < shell < platform < app. Inside the shell, the
# page knows nothing of the services, and the services nothing of the
# bridges. The system libraries behind one piece of Quillet are included
# only where that piece lives. Every build runs this (CMakeLists.txt); it
# prints each offending line and fails.
set -euo pipefail
src="${1:?usage: check_layers.sh SRC_DIR}"
status=0

# A room (a path under src/, the longest that matches a file wins), then the
# include paths its files may name between quotes: a folder ends in "/",
# anything else is one file.
rooms=(
  "core/        | core/"
  "shell/page/     | core/ shell/page/"
  "shell/services/ | core/ shell/page/ shell/services/ shell/host.h"
  "shell/bridges/  | core/ shell/page/ shell/services/ shell/bridges/ shell/host.h"
  "shell/       | core/ shell/"
  "platform/    | core/ shell/ platform/"
  "app/         | core/ shell/ platform/ app/"
)

# A library (the start of its include paths between angle brackets), then
# the rooms whose files may include it.
libraries=(
  # Images are decoded, reduced and encoded in one place.
  "vips/           | core/extract/"
  # Digests and base64 come from core's own helpers.
  "openssl/        | core/util/"
  # GIO's desktop services (the Trash, the default application, D-Bus to the
  # file manager) live in platform/desktop.cc, shared by the window and
  # quillet-cli; nothing else talks to GLib itself (libvips and GMime bring
  # it along inside core/extract, through their own headers).
  "gio/            | platform/"
  "glib            | platform/"
  "gobject/        | platform/"
  # The window and its application.
  "gtk/            | platform/"
  "gdk/            | platform/"
  "webkit2/        | platform/"
  "JavaScriptCore/ | platform/"
)

# The tables above, split once into their two columns.
room_places=() room_mays=() library_names=() library_places=()
for entry in "${rooms[@]}"; do
  read -r place _ <<<"${entry%%|*}"
  room_places+=("$place")
  room_mays+=("${entry#*|}")
done
for entry in "${libraries[@]}"; do
  read -r library _ <<<"${entry%%|*}"
  library_names+=("$library")
  library_places+=("${entry#*|}")
done

# Whether `path` is one of the space-separated `places` or lies under one.
# A folder's private headers: what its own files share, and nobody else's.
is_private() {
  [[ "$1" == *_detail.h || "$(basename "$1")" == manager_common.h ]]
}

allowed() {
  local path="$1" place
  for place in $2; do
    if [[ "$place" == */ && "$path" == "$place"* ]] || [[ "$path" == "$place" ]]; then
      return 0
    fi
  done
  return 1
}

refuse() {
  echo "check_layers: $1" >&2
  status=1
}

include_line='^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^>"]*)[>"]'
while IFS= read -r hit; do
  file="${hit%%:*}"
  rest="${hit#*:}"
  number="${rest%%:*}"
  line="${rest#*:}"
  rel="${file#"$src"/}"
  [[ "$line" =~ $include_line ]] || continue
  bracket="${BASH_REMATCH[1]}"
  target="${BASH_REMATCH[2]}"
  where="src/$rel:$number: $line"
  if [[ "$bracket" == '"' ]]; then
    room="" may=""
    for i in "${!room_places[@]}"; do
      place="${room_places[$i]}"
      if [[ "$rel" == "$place"* && ${#place} -gt ${#room} ]]; then
        room="$place"
        may="${room_mays[$i]}"
      fi
    done
    if [[ -z "$room" ]]; then
      refuse "$where (a file outside every layer)"
    elif ! allowed "$target" "$may"; then
      refuse "$where (${room%/} may include only$may)"
    elif is_private "$target" && [[ "$(dirname "$rel")" != "$(dirname "$target")" ]]; then
      refuse "$where (${target} is private to $(dirname "$target")/)"
    fi
  else
    for i in "${!library_names[@]}"; do
      library="${library_names[$i]}"
      if [[ "$target" == "$library"* ]] && ! allowed "$rel" "${library_places[$i]}"; then
        refuse "$where (<$library…> belongs to${library_places[$i]})"
      fi
    done
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include' "$src" --include='*.h' --include='*.cc' || true)
exit $status
