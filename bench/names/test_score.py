"""Unit tests of the naming benchmark's labels and scoring (standard library only)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import labels as L  # noqa: E402
import score as S  # noqa: E402

INVOICE = {
    "kind": "invoice", "format": "pdf_text", "lang": "de", "date": "2024-03-15",
    "sender": "Müller & Söhne GmbH", "doctype": "invoice",
    "doctype_words": sorted(L.DOC_TYPES["invoice"]["words"]),
    "topic": "office chairs",
    "topic_alternatives": ["office chairs", "Bürostühle", "chaises de bureau"],
}
CAT = {"kind": "photo", "format": "image", "subject": "cat",
       "subject_words": ["cat", "kitten", "tabby"]}


class ScoreNameTest(unittest.TestCase):
    def test_known_replies_score_as_they_should(self):
        cases = [
            # name, date, sender, doctype, topic
            ("2024-03-15_Mueller_Soehne_Invoice_Office_Chairs", True, True, True, 1.0),
            ("2024-03-15_Müller_&_Söhne_GmbH_Invoice_Office_Chairs", True, True, True, 1.0),
            ("muellerSoehneRechnung15.03.2024", True, True, True, 0.0),
            ("Rechnung Bürostühle März 15 2024", True, False, True, 1.0),
            ("invoice-office-supplies", False, False, True, 0.5),
            ("2024-04-14_Mueller_Invoice_Chairs", False, False, True, 0.5),
            ("Acme_Receipt_Groceries", False, False, False, 0.0),
        ]
        for name, date, sender, doctype, topic in cases:
            with self.subTest(name=name):
                got = S.score_name(name, INVOICE)
                self.assertEqual(got["date"], date)
                self.assertEqual(got["sender"], sender)
                self.assertEqual(got["doctype"], doctype)
                self.assertAlmostEqual(got["topic"], topic)
                self.assertIsNone(got["grounded"])

    def test_photo_scores_its_subject_word(self):
        self.assertTrue(S.score_name("Tabby-Cat-Lying-On-Blanket", CAT)["subject"])
        self.assertFalse(S.score_name("Dog_On_Sofa", CAT)["subject"])
        self.assertFalse(S.score_name("Category_Photo", CAT)["subject"])

    def test_grounded_share_counts_name_words_found_in_the_text(self):
        text = "Müller & Söhne GmbH\nRECHNUNG\nDatum: 15.03.2024\nBürostühle"
        self.assertEqual(S.grounded_share("2024-03-15_Mueller_Soehne_Invoice", text), 1.0)
        self.assertEqual(S.grounded_share("Mueller_Invoice_Office_Chairs", text), 1 / 3)
        self.assertIsNone(S.grounded_share("2024-03-15_Invoice", text))

    def test_dates_in_names(self):
        cases = [
            ("2024-03-15_x", {"2024-03-15"}),
            ("x_20240315", {"2024-03-15"}),
            ("15.03.2024", {"2024-03-15"}),
            ("facture 15 mars 2024", {"2024-03-15"}),
            ("Invoice_March_2024", set()),
            ("ref_1234567890", set()),
        ]
        for name, want in cases:
            with self.subTest(name=name):
                self.assertEqual(S.dates_in(name), want)

    def test_clean_reply_takes_the_name_from_a_free_reply(self):
        cases = [
            ('"Acme_Invoice_2024.pdf"', "Acme_Invoice_2024"),
            ("Filename: acme-invoice\n\nThis name describes…", "acme-invoice"),
            ("  `Cat_On_Sofa.jpg`  ", "Cat_On_Sofa"),
        ]
        for reply, want in cases:
            with self.subTest(reply=reply):
                self.assertEqual(S.clean_reply(reply), want)

    def test_summary_averages_per_type_and_overall(self):
        rows = [
            {"format": "docx", "scores": {"date": True, "topic": 0.5, "grounded": None}},
            {"format": "docx", "scores": {"date": False, "topic": 1.0, "grounded": 1.0}},
            {"format": "image", "scores": {"subject": True, "grounded": None}},
        ]
        got = S.summarise(rows)
        self.assertEqual(got["docx"]["files"], 2)
        self.assertEqual(got["docx"]["date"], 0.5)
        self.assertEqual(got["docx"]["topic"], 0.75)
        self.assertEqual(got["docx"]["grounded"], 1.0)
        self.assertEqual(got["all"]["files"], 3)
        self.assertEqual(got["all"]["subject"], 1.0)
        self.assertIsNone(got["image"]["grounded"])


class LabelsTest(unittest.TestCase):
    def test_a_seed_is_one_corpus(self):
        self.assertEqual(L.documents(7), L.documents(7))
        self.assertNotEqual(L.documents(7), L.documents(8))

    def test_every_type_in_every_format_and_languages_mixed(self):
        docs = L.documents(7)
        self.assertGreaterEqual(len(docs) + len(L.photos()), 60)
        pairs = {(d["kind"], d["format"]) for d in docs}
        self.assertEqual(len(pairs), len(L.DOC_TYPES) * len(L.FORMATS))
        langs = [d["lang"] for d in docs]
        self.assertGreater(langs.count("de"), len(docs) // 5)
        self.assertGreater(langs.count("fr"), len(docs) // 5)

    def test_the_text_carries_the_labels_and_the_file_name_none(self):
        for d in L.documents(7):
            with self.subTest(id=d["id"]):
                text = "\n".join(L.document_lines(d))
                self.assertIn(d["sender"], text)
                self.assertIn(L.printed_date(__import__("datetime").date.fromisoformat(d["date"]),
                                             d["lang"]), text)
                name = L.file_name(d)
                self.assertFalse(S.sender_found(name, d))
                self.assertFalse(S.doctype_found(name, d))


if __name__ == "__main__":
    unittest.main()
