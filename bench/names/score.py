"""Scores a proposed file name against the labels of its file.

Standard library only. Every way of naming is scored from the name it ends
with, so Quillet and the one-prompt baseline are measured the same way.
"""

import re
import unicodedata

import labels as L

# Words that say what a company is, not who: dropped before senders compare.
LEGAL_SUFFIXES = {
    "gmbh", "ag", "kg", "eg", "ug", "co", "ltd", "limited", "inc", "llc", "plc", "corp",
    "sarl", "sa", "sas", "sci", "se", "bv", "nv", "and", "und", "et", "fils", "cie",
}
STOP_WORDS = {
    "the", "a", "an", "of", "for", "to", "in", "on", "at", "by", "with", "and", "or", "from",
    "der", "die", "das", "und", "von", "fur", "le", "la", "les", "de", "du", "des", "et", "d",
    "l", "au", "file", "filename", "document", "doc", "pdf", "jpg", "jpeg", "docx", "eml",
    "unknown", "scan", "image", "photo", "picture",
}
_MONTH_NUMBERS = {}
for _lang, _names in L.MONTHS.items():
    for _i, _name in enumerate(_names):
        _MONTH_NUMBERS[_name.lower()] = _i + 1
_MONTH_NUMBERS.update({"jan": 1, "feb": 2, "mar": 3, "apr": 4, "jun": 6, "jul": 7, "aug": 8,
                       "sep": 9, "sept": 9, "oct": 10, "nov": 11, "dec": 12, "marz": 3,
                       "fevrier": 2, "aout": 8, "decembre": 12})


def fold(text):
    """Lower case without accents; ß becomes ss."""
    text = text.replace("ß", "ss").replace("ẞ", "ss")
    text = unicodedata.normalize("NFKD", text.lower())
    return "".join(c for c in text if not unicodedata.combining(c))


def _split_camel(text):
    text = re.sub(r"(?<=[a-zß-ÿ])(?=[A-ZÀ-Þ][a-zß-ÿ])", " ", text)
    return re.sub(r"(?<=[^\W\d_])(?=\d)|(?<=\d)(?=[^\W\d_])", " ", text)


def words(text):
    """The folded words of a text or a name (camel case, snake case and
    kebab case split alike)."""
    return [w for w in re.split(r"[^0-9a-z]+", fold(_split_camel(text))) if w]


def _umlaut_variants(word):
    # "mueller" and "muller" are the same name written without the umlaut.
    return {word, word.replace("ae", "a").replace("oe", "o").replace("ue", "u")}


def _norm_set(ws):
    out = set()
    for w in ws:
        out |= _umlaut_variants(w)
    return out


def sender_words(sender):
    """A sender's words without its legal form."""
    return [w for w in words(sender) if w not in LEGAL_SUFFIXES]


def dates_in(name):
    """Every calendar date written in a name, as YYYY-MM-DD."""
    found = set()
    text = fold(name)
    for y, m, d in re.findall(r"(?<!\d)((?:19|20)\d\d)[-_. ]?(\d\d)[-_. ]?(\d\d)(?!\d)", text):
        found.add((int(y), int(m), int(d)))
    for d, m, y in re.findall(r"(?<!\d)(\d\d?)[-_. ](\d\d?)[-_. ]((?:19|20)\d\d)(?!\d)", text):
        found.add((int(y), int(m), int(d)))
    ws = words(name)
    for i, w in enumerate(ws):
        month = _MONTH_NUMBERS.get(w)
        if not month:
            continue
        around = ws[max(0, i - 2):i] + ws[i + 1:i + 3]
        day = next((int(x) for x in around if x.isdigit() and 1 <= int(x) <= 31), None)
        year = next((int(x) for x in around if x.isdigit() and 1900 <= int(x) <= 2099), None)
        if day and year:
            found.add((year, month, day))
    out = set()
    for y, m, d in found:
        if 1 <= m <= 12 and 1 <= d <= 31:
            out.add(f"{y:04d}-{m:02d}-{d:02d}")
    return out


def date_exact(name, label):
    return label["date"] in dates_in(name)


def sender_found(name, label):
    """The sender's words (legal form dropped, case and accents folded) all
    stand in the name, or run together in it."""
    want = sender_words(label["sender"])
    if not want:
        return False
    have = _norm_set(words(name))
    if all(_umlaut_variants(w) & have for w in want):
        return True
    joined = "".join(words(name))
    target = "".join(want)
    return any(t in j for t in _umlaut_variants(target) for j in _umlaut_variants(joined))


def doctype_found(name, label):
    return bool(set(label["doctype_words"]) & set(words(name)))


def topic_overlap(name, label):
    """The best share of a topic's words (in any of its languages) the name carries."""
    have = _norm_set(words(name))
    best = 0.0
    for alternative in label["topic_alternatives"]:
        want = [w for w in words(alternative) if w not in STOP_WORDS]
        if want:
            best = max(best, sum(1 for w in want if _umlaut_variants(w) & have) / len(want))
    return best


def subject_found(name, label):
    return bool(set(label["subject_words"]) & set(words(name)))


def content_words(name):
    """The words of a name that carry content: no date, number, stop word or
    document-type word."""
    vocab = set()
    for spec in L.DOC_TYPES.values():
        vocab |= spec["words"]
    out = []
    for w in words(name):
        if w.isdigit() or len(w) < 3 or w in STOP_WORDS or w in vocab or w in _MONTH_NUMBERS:
            continue
        out.append(w)
    return out


def grounded_share(name, text):
    """Of the name's content words, the share that stand in the file's own
    text; None when the name has no such word."""
    ws = content_words(name)
    if not ws:
        return None
    have = _norm_set(words(text))
    return sum(1 for w in ws if _umlaut_variants(w) & have) / len(ws)


def score_name(name, label, text=None):
    """The scores of one proposed name (without extension) for its file."""
    if label["kind"] == "photo":
        out = {"subject": subject_found(name, label)}
    else:
        out = {
            "date": date_exact(name, label),
            "sender": sender_found(name, label),
            "doctype": doctype_found(name, label),
            "topic": topic_overlap(name, label),
        }
    out["grounded"] = grounded_share(name, text) if text else None
    return out


def clean_reply(reply):
    """The file name a free-form reply gives: its first non-empty line without
    quotes, a leading 'Filename:' or an extension."""
    line = next((ln for ln in reply.strip().splitlines() if ln.strip()), "")
    line = line.strip().strip("`\"'* ")
    line = re.sub(r"^(file ?name|name)\s*:\s*", "", line, flags=re.I).strip("`\"'* ")
    line = re.sub(r"\.(pdf|jpe?g|png|docx?|eml|txt)$", "", line, flags=re.I)
    return line


def summarise(rows):
    """Mean scores per file type and overall from rows of
    {"format": ..., "scores": {...}}; each key averages over the rows that have it."""
    groups = {}
    for row in rows:
        for group in (row["format"], "all"):
            groups.setdefault(group, []).append(row["scores"])
    out = {}
    for group, scores in groups.items():
        keys = sorted({k for s in scores for k in s})
        out[group] = {"files": len(scores)}
        for k in keys:
            vals = [float(s[k]) for s in scores if s.get(k) is not None]
            out[group][k] = sum(vals) / len(vals) if vals else None
    return out
