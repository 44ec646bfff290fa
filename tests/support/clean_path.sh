#!/usr/bin/env bash
# Prints the PATH the tests run with: this one, except that every folder
# holding a llama-server is replaced by a shadow folder (under $1) that holds
# links to everything else in it. A test then finds only the llama-server it
# is given, on a machine with one installed as on a machine without.
set -euo pipefail
shadow_root=$1
rm -rf "$shadow_root"
out=()
n=0
IFS=: read -r -a dirs <<<"${PATH:-/usr/local/bin:/usr/bin:/bin}"
for dir in "${dirs[@]}"; do
  [ -n "$dir" ] || continue
  if compgen -G "$dir/*llama-server*" >/dev/null; then
    n=$((n + 1))
    shadow="$shadow_root/$n"
    mkdir -p "$shadow"
    for entry in "$dir"/*; do
      case "$(basename "$entry")" in
        *llama-server*) ;;
        *) ln -s "$entry" "$shadow/" ;;
      esac
    done
    out+=("$shadow")
  else
    out+=("$dir")
  fi
done
(IFS=:; printf '%s\n' "${out[*]}")
