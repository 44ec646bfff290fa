#!/usr/bin/env bash
# Installs "Watch in Quillet": right-click a folder in the file manager and
# Quillet watches it; new files there are analysed and offered for review.
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/quick_action_common.sh"
install_action "Watch in Quillet" watch-add quillet-watch \
  "Have Quillet analyse new files in this folder"
