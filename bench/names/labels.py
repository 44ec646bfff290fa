"""The labelled documents of the naming benchmark: who sent what, when, about what.

Standard library only: the corpus generator renders these, the scorer and its
unit tests read them. Everything is derived from a seed, so one seed is one
corpus.
"""

import datetime
import random

LANGS = ("en", "de", "fr")

# Each document type: the word a correct name carries, the words that say the
# same in the corpus' languages, and the topics a document of the type is about
# (English, German, French).
DOC_TYPES = {
    "invoice": {
        "doctype": "invoice",
        "words": {"invoice", "bill", "rechnung", "facture"},
        "title": {"en": "INVOICE", "de": "RECHNUNG", "fr": "FACTURE"},
        "topics": [
            ("office chairs", "Bürostühle", "chaises de bureau"),
            ("web hosting", "Webhosting", "hébergement web"),
            ("plumbing repair", "Sanitärreparatur", "réparation de plomberie"),
            ("electricity supply", "Stromlieferung", "fourniture d'électricité"),
        ],
    },
    "receipt": {
        "doctype": "receipt",
        "words": {"receipt", "quittung", "kassenbon", "beleg", "recu", "ticket"},
        "title": {"en": "RECEIPT", "de": "QUITTUNG", "fr": "REÇU"},
        "topics": [
            ("groceries", "Lebensmittel", "courses alimentaires"),
            ("fuel", "Kraftstoff", "carburant"),
            ("restaurant dinner", "Abendessen Restaurant", "dîner au restaurant"),
        ],
    },
    "letter": {
        "doctype": "letter",
        "words": {"letter", "brief", "schreiben", "lettre", "courrier"},
        "title": {"en": "", "de": "", "fr": ""},
        "topics": [
            ("rent increase", "Mieterhöhung", "augmentation de loyer"),
            ("appointment confirmation", "Terminbestätigung", "confirmation de rendez-vous"),
            ("membership renewal", "Verlängerung Mitgliedschaft", "renouvellement d'adhésion"),
        ],
    },
    "bank_statement": {
        "doctype": "statement",
        "words": {"statement", "kontoauszug", "auszug", "releve"},
        "title": {"en": "ACCOUNT STATEMENT", "de": "KONTOAUSZUG", "fr": "RELEVÉ DE COMPTE"},
        "topics": [
            ("checking account", "Girokonto", "compte courant"),
            ("savings account", "Sparkonto", "compte d'épargne"),
        ],
    },
    "tax_statement": {
        "doctype": "statement",
        "words": {"statement", "steuerbescheid", "bescheid", "avis", "releve"},
        "title": {
            "en": "TAX STATEMENT",
            "de": "STEUERBESCHEID",
            "fr": "AVIS D'IMPOSITION",
        },
        "topics": [
            ("income tax", "Einkommensteuer", "impôt sur le revenu"),
            ("property tax", "Grundsteuer", "taxe foncière"),
        ],
    },
    "contract": {
        "doctype": "contract",
        "words": {"contract", "agreement", "vertrag", "contrat"},
        "title": {"en": "CONTRACT", "de": "VERTRAG", "fr": "CONTRAT"},
        "topics": [
            ("apartment lease", "Mietvertrag Wohnung", "bail d'appartement"),
            ("employment", "Arbeitsvertrag", "contrat de travail"),
            ("software license", "Softwarelizenz", "licence de logiciel"),
        ],
    },
}

# Senders by kind and language. Fictional; the German and French ones carry
# the accents and legal suffixes a real archive has.
SENDERS = {
    "invoice": {
        "en": ["Acme Office Supplies Ltd", "Northwind Hosting Inc.", "Brightwater Plumbing LLC"],
        "de": ["Müller & Söhne GmbH", "Stadtwerke Göttingen AG", "Weißenböck Installationen KG"],
        "fr": ["Électricité Lefèvre SARL", "Hébergement Côté Ouest SAS", "Plomberie Gaëtan SA"],
    },
    "receipt": {
        "en": ["Greenleaf Market", "Harbor Fuel Station", "The Copper Kettle"],
        "de": ["Bäckerei Köhler", "Tankstelle Öztürk", "Gasthaus Zur Mühle"],
        "fr": ["Épicerie Hélène", "Station Total Besançon", "Brasserie Le Père Noël"],
    },
    "letter": {
        "en": ["Oakridge Property Management", "Dr. Emily Carter", "Riverside Tennis Club"],
        "de": ["Hausverwaltung Schröder", "Praxis Dr. Jürgen Weiß", "Turnverein Übersee"],
        "fr": ["Agence Immobilière Dupré", "Cabinet Dr. Anaïs Lefèbvre", "Club Nautique Léman"],
    },
    "bank_statement": {
        "en": ["First Harbor Bank", "Summit Credit Union"],
        "de": ["Sparkasse Überlingen", "Volksbank Görlitz eG"],
        "fr": ["Banque Populaire du Léman", "Crédit Côtier SA"],
    },
    "tax_statement": {
        "en": ["County Revenue Office", "State Tax Department"],
        "de": ["Finanzamt München", "Finanzamt Lörrach"],
        "fr": ["Centre des Finances Publiques Nîmes", "Trésorerie de Sète"],
    },
    "contract": {
        "en": ["Maple Lane Rentals Ltd", "Bluefin Software Inc.", "Crestview Logistics LLC"],
        "de": ["Wohnbau Fürth GmbH", "Softwarehaus Gräf AG", "Spedition Jäger GmbH & Co. KG"],
        "fr": ["Résidences Gévaudan SCI", "Logiciels Aurélie SAS", "Transports Noël et Fils SARL"],
    },
}

FORMATS = ("pdf_text", "pdf_scan", "photo", "docx", "eml")
EXTENSIONS = {"pdf_text": ".pdf", "pdf_scan": ".pdf", "photo": ".jpg", "docx": ".docx",
              "eml": ".eml", "image": ".jpg"}

# The sample photos of scikit-image 0.26.0 (skimage/data in its wheel): the
# file, and the words of which one in a name says what the photo shows.
PHOTOS = [
    ("astronaut.png", "astronaut", {"astronaut", "spacesuit", "space", "nasa"}),
    ("chelsea.png", "cat", {"cat", "kitten", "tabby", "kitty"}),
    ("coffee.png", "coffee", {"coffee", "cup", "mug", "espresso", "cappuccino", "latte"}),
    ("rocket.jpg", "rocket", {"rocket", "launch", "spacecraft", "shuttle"}),
    ("coins.png", "coins", {"coins", "coin", "money", "currency"}),
    ("motorcycle_left.png", "motorcycle", {"motorcycle", "motorbike", "bike", "scooter"}),
    ("camera.png", "camera", {"camera", "photographer", "cameraman", "tripod"}),
    ("hubble_deep_field.jpg", "galaxies", {"galaxies", "galaxy", "space", "stars", "universe",
                                           "hubble", "nebula", "cosmos"}),
]

MONTHS = {
    "en": ["January", "February", "March", "April", "May", "June", "July", "August",
           "September", "October", "November", "December"],
    "de": ["Januar", "Februar", "März", "April", "Mai", "Juni", "Juli", "August", "September",
           "Oktober", "November", "Dezember"],
    "fr": ["janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août", "septembre",
           "octobre", "novembre", "décembre"],
}


def printed_date(day, lang):
    """The date as a document in that language prints it."""
    if lang == "de":
        return day.strftime("%d.%m.%Y")
    if lang == "fr":
        return f"{day.day} {MONTHS['fr'][day.month - 1]} {day.year}"
    return f"{MONTHS['en'][day.month - 1]} {day.day}, {day.year}"


def documents(seed, count=54):
    """`count` labelled documents, each with its type, format and language.

    Types and formats cycle so that every type appears in every format; a
    quarter of the documents are German and a quarter French.
    """
    rng = random.Random(seed)
    kinds = list(DOC_TYPES)
    out = []
    for i in range(count):
        kind = kinds[i % len(kinds)]
        fmt = FORMATS[(i // len(kinds) + i) % len(FORMATS)]
        lang = LANGS[0] if i % 4 in (0, 1) else LANGS[1 + (i // 4) % 2]
        spec = DOC_TYPES[kind]
        topic = rng.choice(spec["topics"])
        sender = rng.choice(SENDERS[kind][lang])
        day = datetime.date(2022, 1, 1) + datetime.timedelta(days=rng.randrange(0, 3 * 365))
        out.append({
            "id": f"doc{i:02d}",
            "kind": kind,
            "format": fmt,
            "lang": lang,
            "date": day.isoformat(),
            "sender": sender,
            "doctype": spec["doctype"],
            "doctype_words": sorted(spec["words"] | ({"email"} if fmt == "eml" else set())),
            "topic": topic[0],
            "topic_alternatives": list(topic),
            "amount": f"{rng.randrange(12, 4800)}.{rng.randrange(0, 100):02d}",
            "reference": f"{rng.choice('ABCDEFGHJKLMNPRSTUVWXYZ')}{rng.randrange(10000, 99999)}",
        })
    return out


def photos():
    """The labelled photos, one per sample image."""
    return [{"id": f"photo{i:02d}", "kind": "photo", "format": "image", "lang": "en",
             "source": name, "subject": subject, "subject_words": sorted(words)}
            for i, (name, subject, words) in enumerate(PHOTOS)]


def file_name(label):
    """The neutral name a labelled file is saved under, as a scanner, phone or
    mail client names it: it says nothing of the content."""
    n = int(label["id"][-2:])
    return {
        "pdf_text": f"scan_{n + 100:04d}.pdf",
        "pdf_scan": f"scan_{n + 200:04d}.pdf",
        "photo": f"IMG_{n + 2000:04d}.jpg",
        "docx": f"Document {n + 1}.docx",
        "eml": f"message-{n + 1}.eml",
        "image": f"DSC_{n + 7000:04d}.jpg",
    }[label["format"]]


_WORDS = {
    "en": {"date": "Date", "due": "Due date", "ref": "Reference", "amount": "Total",
           "dear": "Dear customer,", "regards": "Kind regards,", "subject": "Subject",
           "account": "Account", "period": "Statement period", "between": "between",
           "and": "and", "signed": "Signed on"},
    "de": {"date": "Datum", "due": "Fällig am", "ref": "Referenz", "amount": "Gesamtbetrag",
           "dear": "Sehr geehrte Damen und Herren,", "regards": "Mit freundlichen Grüßen,",
           "subject": "Betreff", "account": "Konto", "period": "Zeitraum", "between": "zwischen",
           "and": "und", "signed": "Unterzeichnet am"},
    "fr": {"date": "Date", "due": "Échéance", "ref": "Référence", "amount": "Montant total",
           "dear": "Madame, Monsieur,", "regards": "Cordialement,", "subject": "Objet",
           "account": "Compte", "period": "Période", "between": "entre", "and": "et",
           "signed": "Signé le"},
}

_STREETS = {"en": "12 Harbour Street, Springfield", "de": "Lindenstraße 7, 80331 München",
            "fr": "3 rue de la Gare, 75010 Paris"}
_CUSTOMER = {"en": "Jordan Smith", "de": "Sabine Krämer", "fr": "Léa Moreau"}


def document_lines(label):
    """The text of a labelled document, line by line, in its language: the
    sender's letterhead, its title, the main date (and for an invoice a later
    due date), the topic, and the figures of its kind."""
    lang = label["lang"]
    w = _WORDS[lang]
    day = datetime.date.fromisoformat(label["date"])
    topic = label["topic_alternatives"][LANGS.index(lang)]
    title = DOC_TYPES[label["kind"]]["title"][lang]
    lines = [label["sender"], _STREETS[lang], ""]
    if title:
        lines.append(title)
    lines.append(f"{w['date']}: {printed_date(day, lang)}")
    lines.append(f"{w['ref']}: {label['reference']}")
    lines.append(_CUSTOMER[lang])
    lines.append("")
    kind = label["kind"]
    if kind == "invoice":
        due = day + datetime.timedelta(days=30)
        lines += [f"{topic} — 1 x {label['amount']} EUR",
                  f"{w['amount']}: {label['amount']} EUR",
                  f"{w['due']}: {printed_date(due, lang)}"]
    elif kind == "receipt":
        lines += [f"{topic}  {label['amount']} EUR", f"{w['amount']}: {label['amount']} EUR",
                  "VISA **** 4821"]
    elif kind == "letter":
        lines += [f"{w['subject']}: {topic}", w["dear"], "",
                  {"en": f"we are writing to you regarding {topic}.",
                   "de": f"wir schreiben Ihnen bezüglich {topic}.",
                   "fr": f"nous vous écrivons au sujet de {topic}."}[lang],
                  "", w["regards"], label["sender"]]
    elif kind in ("bank_statement", "tax_statement"):
        lines += [f"{w['account']}: {topic}", f"{w['period']}: {day.year}",
                  f"{w['amount']}: {label['amount']} EUR"]
    elif kind == "contract":
        lines += [f"{title} — {topic}",
                  f"{w['between']} {label['sender']} {w['and']} {_CUSTOMER[lang]}",
                  f"{w['signed']} {printed_date(day, lang)}"]
    return lines
