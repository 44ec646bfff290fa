#!/usr/bin/env bash
# Runs the page tests (every *.test.js here), or the files and options given:
#   tests/pages/run.sh rename.test.js --test-name-pattern=keyboard
set -eu
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/axe-core ]; then
  echo "page tests: run 'npm ci' in tests/pages first (make test does)" >&2
  exit 1
fi
chromium=${QUILLET_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
  echo "page tests: $chromium is missing; bash scripts/install-deps.sh installs it" >&2
  exit 1
fi
# node wants its options before the files.
options=()
files=()
for a in "$@"; do
  case $a in
    --*) options+=("$a") ;;
    *) files+=("$a") ;;
  esac
done
if [ ${#files[@]} -eq 0 ]; then
  files=(*.test.js)
fi
exec node --test --test-concurrency=1 "${options[@]}" "${files[@]}"
