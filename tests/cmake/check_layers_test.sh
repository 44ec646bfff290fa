#!/usr/bin/env bash
# The include check the build runs (cmake/check_layers.sh): one source file
# with one include line per case, in a source tree of its own, accepted or
# refused as the layers and the libraries' rooms say.
set -euo pipefail
check="${1:?usage: check_layers_test.sh CHECK_LAYERS_SH}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

cases=(
  # expected | file under src/ | its include line
  "pass | core/util/a.cc              | #include \"core/util/b.h\""
  "pass | core/x.cc                   | #include <string>"
  "pass | core/util/hashing.cc        | #include <openssl/evp.h>"
  "pass | core/extract/image_codec.cc | #include <vips/vips.h>"
  "pass | shell/page/tokens.cc        | #include \"shell/page/text_helpers.h\""
  "pass | shell/services/x.cc         | #include \"shell/host.h\""
  "pass | shell/services/x.cc         | #include \"shell/page/tokens.h\""
  "pass | shell/bridges/x.cc          | #include \"shell/services/thumbnails.h\""
  "pass | shell/app_session.cc        | #include \"shell/bridges/app_api.h\""
  "pass | platform/desktop.cc         | #include <gio/gio.h>"
  "pass | platform/window.cc          | #include <webkit2/webkit2.h>"
  "pass | app/quillet_cli.cc          | #include \"platform/desktop.h\""
  "pass | core/engine/engine_plan.cc  | #include \"core/engine/engine_detail.h\""
  "pass | core/server/server_manager.cc | #include \"core/server/manager_common.h\""
  "fail | core/watch/x.cc             | #include \"core/engine/engine_detail.h\""
  "fail | shell/bridges/x.cc          | #include \"core/journal/history_detail.h\""
  "fail | core/engine/x.cc            | #include \"core/server/manager_common.h\""
  "fail | core/x.cc                   | #include \"shell/host.h\""
  "fail | core/x.cc                   | #include \"x.h\""
  "fail | core/x.cc                   |   #  include \"platform/window.h\""
  "fail | shell/x.cc                  | #include \"platform/window.h\""
  "fail | platform/x.cc               | #include \"app/cli_host.h\""
  "fail | shell/page/x.cc             | #include \"shell/services/thumbnails.h\""
  "fail | shell/page/x.cc             | #include \"shell/host.h\""
  "fail | shell/services/x.cc         | #include \"shell/bridges/app_api.h\""
  "fail | shell/services/x.cc         | #include \"shell/app_session.h\""
  "fail | shell/bridges/x.cc          | #include \"shell/app_session.h\""
  "fail | other/x.cc                  | #include \"core/util/log.h\""
  "fail | core/util/x.cc              | #include <vips/vips.h>"
  "fail | shell/services/thumbnails.cc | #include <vips/vips.h>"
  "fail | core/extract/x.cc           | #include <openssl/sha.h>"
  "fail | shell/bridges/x.cc          | #include <openssl/evp.h>"
  "fail | shell/services/x.cc         | #include <gio/gio.h>"
  "fail | core/x.cc                   | #include <glib.h>"
  "fail | app/cli_commands.cc         | #include <gtk/gtk.h>"
  "fail | shell/x.cc                  | #include <webkit2/webkit2.h>"
)

for entry in "${cases[@]}"; do
  IFS='|' read -r expected file line <<<"$entry"
  read -r expected <<<"$expected"
  read -r file <<<"$file"
  line="${line# }"
  rm -rf "$work/src"
  mkdir -p "$work/src/$(dirname "$file")"
  printf '%s\n' "$line" >"$work/src/$file"
  if bash "$check" "$work/src" 2>"$work/err"; then got=pass; else got=fail; fi
  if [[ "$got" != "$expected" ]]; then
    echo "FAIL: $file with '$line': expected $expected, got $got" >&2
    cat "$work/err" >&2
    failures=$((failures + 1))
  elif [[ "$got" == fail ]] && ! grep -qF "src/$file:1:" "$work/err"; then
    echo "FAIL: $file with '$line': the refusal does not name the line" >&2
    cat "$work/err" >&2
    failures=$((failures + 1))
  fi
done
echo "${#cases[@]} cases, $failures failed"
[[ $failures -eq 0 ]]
