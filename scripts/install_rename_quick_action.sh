#!/usr/bin/env bash
# Installs "Rename in Quillet": right-click a folder in the file manager and
# Quillet opens it on its Rename page and analyses it (starting Quillet when
# it is not running).
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/quick_action_common.sh"
install_action "Rename in Quillet" inbox-add quillet-rename \
  "Analyse this folder in Quillet and propose names"
