#!/usr/bin/env python3
"""The usual Python baseline for an image payload: Pillow's draft mode,
convert('RGB'), resize(BICUBIC), JPEG save and base64, one file per worker."""
import base64
import io
import sys
from multiprocessing import Pool

from PIL import Image


def payload(args):
    path, max_px = args
    with Image.open(path) as im:
        im.draft("RGB", (max_px, max_px))
        im = im.convert("RGB")
        w, h = im.size
        if max(w, h) > max_px:
            if w >= h:
                size = (max_px, max(1, round(h * max_px / w)))
            else:
                size = (max(1, round(w * max_px / h)), max_px)
            im = im.resize(size, Image.BICUBIC)
        buf = io.BytesIO()
        im.save(buf, "JPEG", quality=90)
        return len(base64.b64encode(buf.getvalue()))


def main():
    args = sys.argv[1:]
    workers, max_px, files = 1, 768, []
    i = 0
    while i < len(args):
        if args[i] == "--workers":
            workers = int(args[i + 1]); i += 2
        elif args[i] == "--max-px":
            max_px = int(args[i + 1]); i += 2
        else:
            files.append(args[i]); i += 1
    jobs = [(f, max_px) for f in files]
    if workers > 1:
        with Pool(workers) as pool:
            total = sum(pool.map(payload, jobs))
    else:
        total = sum(map(payload, jobs))
    sys.exit(0 if total > 0 else 1)


if __name__ == "__main__":
    main()
