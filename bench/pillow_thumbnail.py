#!/usr/bin/env python3
"""The usual Python baseline for a thumbnail: Pillow's draft mode and
thumbnail() into 96 x 96, a JPEG at quality 78 and a base64 data URI, one file
after another."""
import base64
import io
import sys

from PIL import Image

BOX = 96


def thumbnail(path):
    with Image.open(path) as im:
        im.draft("RGB", (BOX, BOX))
        im.thumbnail((BOX, BOX))
        im = im.convert("RGB")
        buf = io.BytesIO()
        im.save(buf, "JPEG", quality=78)
        return len("data:image/jpeg;base64," + base64.b64encode(buf.getvalue()).decode())


def main():
    total = sum(thumbnail(path) for path in sys.argv[1:])
    sys.exit(0 if total > 0 else 1)


if __name__ == "__main__":
    main()
