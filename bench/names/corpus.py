"""Generates the naming benchmark's corpus: every labelled document as a text
PDF, a scanned PDF, a photo of the paper, a DOCX or an e-mail, and the sample
photos; labels.json beside their folder says what each one is.

Needs Pillow, reportlab and python-docx (the bench's own venv). Deterministic:
one seed gives the same files, byte for byte where the libraries allow.

  python corpus.py OUT_DIR --seed N --photos SKIMAGE_DATA_DIR
"""

import argparse
import datetime
import email.message
import email.utils
import io
import json
import os
import random
import sys

from PIL import Image, ImageDraw, ImageFilter, ImageFont

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import labels as L  # noqa: E402

FONT_DIR = "/usr/share/fonts/truetype/dejavu"
A4_AT_150 = (1240, 1754)


def font(size, bold=False):
    path = os.path.join(FONT_DIR, "DejaVuSans-Bold.ttf" if bold else "DejaVuSans.ttf")
    if os.path.exists(path):
        return ImageFont.truetype(path, size)
    return ImageFont.load_default(size)


def render_page(lines):
    """The document as a clean white A4 page at 150 dpi."""
    page = Image.new("RGB", A4_AT_150, "white")
    draw = ImageDraw.Draw(page)
    y = 120
    for i, line in enumerate(lines):
        big = i == 0 or line.isupper()
        draw.text((120, y), line, fill=(20, 20, 20), font=font(40 if big else 30, bold=big))
        y += 60 if big else 46
    return page


def scanned(page, rng):
    """A flatbed scan of the page: grey noise, a slight rotation, a little blur."""
    grey = page.convert("L")
    noise = Image.frombytes("L", grey.size, rng.randbytes(grey.size[0] * grey.size[1]))
    grey = Image.eval(Image.blend(grey, noise, 0.08), lambda v: min(255, v + 12))
    angle = rng.uniform(-1.5, 1.5)
    grey = grey.rotate(angle, resample=Image.BICUBIC, expand=False, fillcolor=235)
    return grey.filter(ImageFilter.GaussianBlur(0.6)).convert("RGB")


def _perspective_coeffs(src, dst):
    # Solves the 8 coefficients that map dst corners onto src corners (PIL's convention).
    import itertools
    rows = []
    rhs = []
    for (x, y), (u, v) in zip(dst, src):
        rows.append([x, y, 1, 0, 0, 0, -u * x, -u * y])
        rows.append([0, 0, 0, x, y, 1, -v * x, -v * y])
        rhs += [u, v]
    n = 8
    m = [r[:] + [b] for r, b in zip(rows, rhs)]
    for col in range(n):
        pivot = max(range(col, n), key=lambda r: abs(m[r][col]))
        m[col], m[pivot] = m[pivot], m[col]
        for r in range(n):
            if r != col:
                f = m[r][col] / m[col][col]
                for c, _ in itertools.islice(enumerate(m[r]), col, n + 1):
                    m[r][c] -= f * m[col][c]
    return [m[i][n] / m[i][i] for i in range(n)]


def photographed(page, rng):
    """A phone photo of the paper on a desk: perspective, a shadow across it,
    JPEG at a phone's size."""
    w, h = 1600, 1200
    paper = page.resize((800, 1131))
    desk = Image.new("RGB", (w, h), (96 + rng.randrange(20), 78, 60))
    jitter = [rng.randrange(-40, 40) for _ in range(8)]
    dst = [(430 + jitter[0], 40 + jitter[1]), (1170 + jitter[2], 70 + jitter[3]),
           (1230 + jitter[4], 1150 + jitter[5]), (380 + jitter[6], 1170 + jitter[7])]
    src = [(0, 0), (paper.width, 0), (paper.width, paper.height), (0, paper.height)]
    coeffs = _perspective_coeffs(src, dst)
    warped = paper.transform((w, h), Image.PERSPECTIVE, coeffs, Image.BICUBIC)
    mask = Image.new("L", paper.size, 255).transform((w, h), Image.PERSPECTIVE, coeffs)
    desk.paste(warped, (0, 0), mask)
    shadow = Image.linear_gradient("L").resize((w, h)).rotate(rng.uniform(20, 70))
    shadow = shadow.point(lambda v: 255 - int(v * 0.45))
    photo = Image.composite(desk, Image.new("RGB", (w, h), (0, 0, 0)), shadow)
    return photo.filter(ImageFilter.GaussianBlur(0.8))


def write_text_pdf(path, lines):
    from reportlab.lib.pagesizes import A4
    from reportlab.pdfbase import pdfmetrics
    from reportlab.pdfbase.ttfonts import TTFont
    from reportlab.pdfgen import canvas

    name = "Helvetica"
    ttf = os.path.join(FONT_DIR, "DejaVuSans.ttf")
    if os.path.exists(ttf):
        pdfmetrics.registerFont(TTFont("DejaVu", ttf))
        name = "DejaVu"
    c = canvas.Canvas(path, pagesize=A4, invariant=1)
    y = A4[1] - 72
    for i, line in enumerate(lines):
        size = 16 if i == 0 or line.isupper() else 11
        c.setFont(name, size)
        c.drawString(72, y, line)
        y -= size + 9
    c.showPage()
    c.save()


def write_scanned_pdf(path, image):
    image.save(path, "PDF", resolution=150.0)


def write_docx(path, lines):
    import docx

    d = docx.Document()
    d.core_properties.created = datetime.datetime(2020, 1, 1)
    d.core_properties.modified = datetime.datetime(2020, 1, 1)
    d.core_properties.author = ""
    for i, line in enumerate(lines):
        if i == 0:
            d.add_heading(line, level=1)
        else:
            d.add_paragraph(line)
    d.save(path)


def write_eml(path, label, lines):
    msg = email.message.EmailMessage()
    domain = "".join(c for c in label["sender"].lower() if c.isascii() and c.isalnum())[:20]
    domain += ".example"
    msg["From"] = email.utils.formataddr((label["sender"], f"service@{domain}"))
    msg["To"] = "me@home.example"
    day = datetime.date.fromisoformat(label["date"])
    msg["Date"] = email.utils.format_datetime(
        datetime.datetime(day.year, day.month, day.day, 9, 30, tzinfo=datetime.timezone.utc))
    title = L.DOC_TYPES[label["kind"]]["title"][label["lang"]] or label["sender"]
    msg["Subject"] = f"{title.title()} {label['reference']}"
    msg["Message-ID"] = f"<{label['id']}@{domain}>"
    msg.set_content("\n".join(lines))
    with open(path, "wb") as f:
        f.write(bytes(msg))


def write_photo(path, source):
    image = Image.open(source).convert("RGB")
    image.save(path, "JPEG", quality=92)


def generate(out_dir, seed, photo_dir):
    """Writes the files into OUT_DIR/files and their labels into OUT_DIR/labels.json."""
    files_dir = os.path.join(out_dir, "files")
    os.makedirs(files_dir, exist_ok=True)
    rng = random.Random(seed)
    rows = []
    for label in L.documents(seed):
        lines = L.document_lines(label)
        path = os.path.join(files_dir, L.file_name(label))
        fmt = label["format"]
        if fmt == "pdf_text":
            write_text_pdf(path, lines)
        elif fmt == "pdf_scan":
            write_scanned_pdf(path, scanned(render_page(lines), rng))
        elif fmt == "photo":
            photographed(render_page(lines), rng).save(path, "JPEG", quality=88)
        elif fmt == "docx":
            write_docx(path, lines)
        elif fmt == "eml":
            write_eml(path, label, lines)
        has_text = fmt in ("pdf_text", "docx", "eml")
        rows.append(dict(label, file=os.path.basename(path),
                         text="\n".join(lines) if has_text else None))
    for label in L.photos():
        path = os.path.join(files_dir, L.file_name(label))
        write_photo(path, os.path.join(photo_dir, label["source"]))
        rows.append(dict(label, file=os.path.basename(path), text=None))
    with open(os.path.join(out_dir, "labels.json"), "w", encoding="utf-8") as f:
        json.dump({"seed": seed, "files": rows}, f, ensure_ascii=False, indent=1)
    return rows


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--photos", required=True, help="the sample images folder")
    a = p.parse_args()
    rows = generate(a.out, a.seed, a.photos)
    print(f"{len(rows)} files in {a.out}")


if __name__ == "__main__":
    main()
