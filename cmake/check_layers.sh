#!/usr/bin/env bash
# Every include line names its layer, and a layer includes only itself and
# the layers below it: core < shell < platform < app.
set -euo pipefail
src="${1:?usage: check_layers.sh SRC_DIR}"
status=0

check() {  # layer, extended regex of the include prefixes it may use
  local layer="$1" allowed="$2" line
  while IFS= read -r line; do
    echo "layer $layer includes what it may not: $line" >&2
    status=1
  done < <(grep -rnE '^#include "' "$src/$layer" --include='*.h' --include='*.cc' \
             | grep -vE "#include \"($allowed)/" || true)
}

check core 'core'
check shell 'core|shell'
check platform 'core|shell|platform'
check app 'core|shell|platform|app'
exit $status
