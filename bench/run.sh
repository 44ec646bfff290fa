#!/usr/bin/env bash
# Runs every benchmark and prints each result as a ratio against the
# baseline measured in the same run. Reproduce with: make bench
# `bash bench/run.sh soak` (make bench-soak) runs only the 10,000-file soak.
set -euo pipefail
cd "$(dirname "$0")/.."
B=$PWD/build/bench
DATA=${BENCH_DATA:-$PWD/build/bench-data}
OUT=$DATA/results
mkdir -p "$OUT"
export BENCH_DIR=$DATA
PY=/usr/bin/python3

soak() {
  echo "== soak: 10,000 files through the Rename bridge (instant model)"
  "$B/bench/quillet-bridge-bench" soak "$DATA" 2 > "$OUT/soak.json"
}
if [ "${1:-}" = soak ]; then
  soak
  $PY bench/summarize.py "$OUT" soak
  exit 0
fi

# The tools the benchmarks compare against.
bash scripts/install-deps.sh hyperfine python3-pil libjpeg-turbo-progs time xvfb xauth chromium

echo "== fixtures in $DATA"
"$B/bench/quillet-bench-fixtures" "$DATA"

echo "== payloads (extract vs Pillow vs the djpeg decode floor)"
hyperfine -N --warmup 1 --runs 5 --export-json "$OUT/jpeg.json" \
  -n quillet "$B/bench/quillet-extract-payloads --workers 2 --max-px 768 $(echo "$DATA"/jpeg/*.jpg)" \
  -n pillow "$PY bench/pillow_payload.py --workers 2 --max-px 768 $(echo "$DATA"/jpeg/*.jpg)" \
  -n djpeg-floor "bash -c 'ls $DATA/jpeg/*.jpg | xargs -P2 -n1 djpeg -scale 1/2 -outfile /dev/null'" >/dev/null
hyperfine -N --warmup 1 --runs 10 --export-json "$OUT/png.json" \
  -n quillet "$B/bench/quillet-extract-payloads --max-px 512 $DATA/alpha-3000x2000.png" \
  -n pillow "$PY bench/pillow_payload.py --max-px 512 $DATA/alpha-3000x2000.png" >/dev/null
hyperfine -N --warmup 1 --runs 10 --export-json "$OUT/single.json" \
  -n heic "$B/bench/quillet-extract-payloads --max-px 768 $DATA/phone-4032x3024.heic" \
  -n pdf "$B/bench/quillet-extract-payloads --max-px 768 $DATA/report-10-pages.pdf" \
  -n pptx "$B/bench/quillet-extract-payloads --max-px 768 $DATA/deck-50.pptx" >/dev/null
"$B/bench/quillet-extract-payloads" --report-memory --max-px 768 "$DATA/photo-4000x3000.jpg" > "$OUT/peak-jpeg.json"

echo "== thumbnails (thumb_answer vs vips_thumbnail alone vs Pillow)"
hyperfine -N --warmup 1 --runs 5 --export-json "$OUT/thumbs.json" \
  -n quillet "$B/bench/quillet-thumbnails $(echo "$DATA"/jpeg/*.jpg)" \
  -n vips-thumbnail "$B/bench/quillet-thumbnails --vips-alone $(echo "$DATA"/jpeg/*.jpg)" \
  -n pillow "$PY bench/pillow_thumbnail.py $(echo "$DATA"/jpeg/*.jpg)" >/dev/null

echo "== journal"
"$B/bench/journal_bench" --benchmark_format=json --benchmark_out="$OUT/journal.json" >/dev/null
hyperfine -N --warmup 1 --runs 5 --export-json "$OUT/grep.json" \
  -n grep "grep -rilE 'invoice|acmecorp' $DATA/corpus" >/dev/null || true

echo "== planning (instant model)"
"$B/bench/quillet-plan-bench" "$DATA/plan" 1 > "$OUT/plan1.json"
"$B/bench/quillet-plan-bench" "$DATA/plan" 2 > "$OUT/plan2.json"

echo "== bridges against the engine calls they wrap"
"$B/bench/quillet-bridge-bench" rename "$DATA" 2 > "$OUT/bridge-rename.json"
"$B/bench/quillet-bridge-bench" keyword "$DATA" > "$OUT/bridge-keyword.json"
"$B/bench/quillet-bridge-bench" embed "$DATA" > "$OUT/bridge-embed.json"
soak

echo "== embedding search"
"$B/bench/embed_bench" --benchmark_format=json --benchmark_out="$OUT/embed.json" >/dev/null
"$B/bench/embed_bench" --memory > "$OUT/embed-memory.json"

echo "== window start-up (to the page's loaded event)"
: > "$OUT/window.txt"
# Both windows run with the same environment, on one X server.
export WEBKIT_DISABLE_COMPOSITING_MODE=1 GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
Xvfb :91 -screen 0 1280x900x24 >/dev/null 2>&1 &
XVFB=$!
sleep 1
for i in 1 2 3 4 5 6 7; do
  t=$(DISPLAY=:91 QUILLET_T0=$(date +%s.%N) "$B/bench/minimal_webview")
  echo "floor $t" >> "$OUT/window.txt"
  DISPLAY=:91 HOME=$(mktemp -d) QUILLET_TIMING=1 QUILLET_T0=$(date +%s.%N) \
    "$B/src/app/quillet" --selftest 2>&1 >/dev/null |
    grep -E 'DOM loaded|document assembled' | sed 's/^/quillet /' >> "$OUT/window.txt" || true
done
kill $XVFB

echo "== pages (5,000 streamed review rows)"
# The page harness of the tests drives Debian's chromium.
(cd tests/pages && [ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund >/dev/null)
QUILLET_BUILD=$B QUILLET_ASSETS=$PWD/src/shell/assets G_DEBUG= VIPS_WARNING=0 \
  node bench/pages_responsiveness.js 3 > "$OUT/pages.json"

$PY bench/summarize.py "$OUT"
