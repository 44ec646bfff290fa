#!/usr/bin/env bash
# make bench-names: Quillet's names for a labelled corpus against the names
# of the one-prompt baseline, on the same llama-server and model. Never part
# of `make test` (it needs a real model and llama-server).
#
#   QUILLET_BENCH_MODEL_DIR=DIR     model files you already have (a model .gguf
#                                   and its mmproj*.gguf); without it the
#                                   registry's "Qwen3-VL 2B (Fast)" is
#                                   downloaded into the bench's kept HOME
#   QUILLET_BENCH_LLAMA_SERVER=EXE  the llama_server_path setting (else the
#                                   folder bundled with Quillet, then the PATH)
#   BENCH_NAMES_ARGS="..."          more options of run.py (--threads N,
#                                   --request-timeout S, --quality Q, --only RE)
#   BENCH_NAMES_SEED=N              the corpus seed (7)
set -euo pipefail
cd "$(dirname "$0")/../.."
B=$PWD/build/bench
OUT=${BENCH_NAMES_DIR:-$PWD/build/bench-names}
SEED=${BENCH_NAMES_SEED:-7}
mkdir -p "$OUT"
export PYTHONDONTWRITEBYTECODE=1

bash scripts/install-deps.sh python3-venv fonts-dejavu-core

# The bench's own Python: the corpus' writers, and the PDF and DOCX readers
# of the baseline.
if [ ! -x "$OUT/venv/bin/python" ]; then
  python3 -m venv "$OUT/venv"
fi
"$OUT/venv/bin/pip" install -q pillow==13.0.0 reportlab==5.2.0 python-docx==1.2.0 pypdf==7.4.2 \
  pypdfium2==5.16.1
PY=$OUT/venv/bin/python

# The sample photos: scikit-image's own, read out of its wheel.
PHOTOS=$OUT/sample-images
if [ ! -f "$PHOTOS/.done" ]; then
  mkdir -p "$PHOTOS" "$OUT/wheels"
  "$OUT/venv/bin/pip" download -q --no-deps scikit-image==0.26.0 -d "$OUT/wheels"
  "$PY" - "$OUT/wheels" "$PHOTOS" <<'PYEOF'
import glob, os, sys, zipfile
sys.path.insert(0, "bench/names")
import labels
wheel = zipfile.ZipFile(sorted(glob.glob(os.path.join(sys.argv[1], "scikit_image-*.whl")))[0])
for name, _, _ in labels.PHOTOS:
    with open(os.path.join(sys.argv[2], name), "wb") as f:
        f.write(wheel.read("skimage/data/" + name))
PYEOF
  touch "$PHOTOS/.done"
fi

CORPUS=$OUT/corpus-$SEED
if [ ! -f "$CORPUS/labels.json" ]; then
  "$PY" bench/names/corpus.py "$CORPUS" --seed "$SEED" --photos "$PHOTOS"
fi

# shellcheck disable=SC2086
"$PY" bench/names/run.py --quillet-cli "$B/src/app/quillet-cli" \
  --fetch-model "$B/bench/quillet-bench-fetch-model" --corpus "$CORPUS" \
  --home "$OUT/home" --out "$OUT/run" ${BENCH_NAMES_ARGS:-}
