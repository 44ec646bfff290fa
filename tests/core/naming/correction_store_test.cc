/*
 * Checks how a user's edits to proposed names turn into corrections and how these change later
 * names. diff_substitutions splits both names into tokens and yields the replaced pairs; learn
 * counts the pairs and writes them to a JSON file, which a new store reads back. A pair seen twice
 * becomes active unless another target of the same source ties with it. suggest and finish_name
 * then apply the active pairs to a new stem.
 */
#include "core/naming/correction_store.h"

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "core/naming/finish_name.h"
#include "core/naming/name_builder.h"
#include "support/temp_home.h"

namespace quillet::naming {
namespace {

using Subs = std::vector<std::pair<std::string, std::string>>;
using test_support::read_text;
using test_support::write_text;

TEST(DiffSubstitutions, Table) {
  struct Case {
    const char* name;
    std::string proposed;
    std::string edited;
    Subs expected;
  };
  // A pair comes from one token replaced by one other between unchanged neighbours; insertions,
  // reorderings and adjacent replacements give nothing. The source is stored in lower case and the
  // target as typed, so Bill changed to Invoice yields bill and Invoice. A source of one character
  // is skipped.
  const std::vector<Case> cases = {
      {"case change", "acme-invoice-march", "ACME-invoice-march", {{"acme", "ACME"}}},
      {"word swap", "acme-bill-march", "acme-invoice-march", {{"bill", "invoice"}}},
      {"insertion", "acme-bill", "acme-monthly-bill", {}},
      {"reordering", "acme-corp-bill", "acme-bill-corp", {}},
      {"two neighbours replaced", "acme_bill_march", "acme_invoice_april", {}},
      {"one token for two", "acme-bill", "ACME-Corp-bill", {}},
      {"one-character source", "a-bill", "b-bill", {}},
      {"separators do not matter", "Acme_Bill_2024", "Acme Invoice 2024", {{"bill", "Invoice"}}},
      {"same substitution twice",
       "x-bill-y-bill",
       "x-invoice-y-invoice",
       {{"bill", "invoice"}, {"bill", "invoice"}}},
      {"combining marks separate tokens", "नमस्ते-bill", "नमस्ते-invoice", {{"bill", "invoice"}}},
      {"a mark splits a word: the part after it is its own token",
       "ab\u0301cd-x",
       "ab\u0301zz-x",
       {{"cd", "zz"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diff_substitutions(c.proposed, c.edited), c.expected);
  }
}

TEST(NameTokens, LettersAndNumbersOnly) {
  // The vowel sign and the virama are combining marks, neither letters nor numbers, so they act as
  // separators and are dropped.
  EXPECT_EQ(name_tokens("नमस्ते"), (std::vector<std::string>{"नमस", "त"}));
  EXPECT_EQ(name_tokens("a_b-c d.e"), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(name_tokens("x²y"), (std::vector<std::string>{"x²y"})); // No is a number
}

class CorrectionStoreTest : public test_support::HomeTest {};

TEST_F(CorrectionStoreTest, LearnsAfterTwoEditsAndPersists) {
  CorrectionStore store;
  store.learn("acme-bill-march", "acme-invoice-march");
  EXPECT_TRUE(store.active().empty());
  // A different name with the same replacement: counts belong to the word pair and not to the
  // whole name, so this brings the pair to 2.
  store.learn("x-bill", "x-invoice");
  EXPECT_EQ(store.active(), (Subs{{"bill", "invoice"}}));
  EXPECT_EQ(read_text(config::corrections_path()), "{\n  \"bill\": {\n    \"invoice\": 2\n  }\n}");

  CorrectionStore reopened;
  // The word is matched whatever its case and the underscore is kept. The reported edit gives the
  // word as it stood in the stem, not the stored lower-case source.
  auto [stem, edits] = reopened.suggest("Bill_march");
  EXPECT_EQ(stem, "invoice_march");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].from, "Bill");
  EXPECT_EQ(edits[0].to, "invoice");

  auto [same, none] = reopened.suggest("invoice-x");
  EXPECT_EQ(same, "invoice-x");
  EXPECT_TRUE(none.empty());
}

// A built name is finished with the corrections in force first, then the
// rename rules, which read the corrected words.
TEST_F(CorrectionStoreTest, FinishedNamesTakeCorrectionsThenRules) {
  CorrectionStore store;
  // Two places in one edit count as 2, so the correction is active from here on.
  store.learn("x-bill-y-bill", "x-invoice-y-invoice");
  const auto rules = [](const char* contains, const char* action, const char* value) {
    return nlohmann::json::array(
        {nlohmann::json{{"contains", contains}, {"action", action}, {"value", value}}});
  };
  struct Case {
    const char* name;
    std::string stem;
    // Borrowed from the test above; null stands for finishing a name without corrections.
    const CorrectionStore* corrections;
    nlohmann::json rules;
    std::string expected;
    std::size_t learned;
    std::size_t ruled;
  };
  // In the third case the correction first gives acme-invoice, the rule finds invoice in it, and
  // upper then raises the whole stem to ACME-INVOICE. A rule on bill finds nothing there, as the
  // word is already gone.
  const std::vector<Case> cases = {
      {"nothing fires", "acme-item", &store, rules("bill", "upper", ""), "acme-item", 0, 0},
      {"a correction alone", "acme-bill", &store, nlohmann::json::array(), "acme-invoice", 1, 0},
      {"a rule reads the corrected word", "acme-bill", &store, rules("invoice", "upper", ""),
       "ACME-INVOICE", 1, 1},
      {"a rule on the word corrected away", "acme-bill", &store, rules("bill", "upper", ""),
       "acme-invoice", 1, 0},
      {"no store", "acme-bill", nullptr, rules("bill", "append", "-x"), "acme-bill-x", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FinishedName finished = finish_name(c.stem, c.corrections, c.rules);
    EXPECT_EQ(finished.stem, c.expected);
    EXPECT_EQ(finished.learned.size(), c.learned);
    EXPECT_EQ(finished.ruled.size(), c.ruled);
  }
}

TEST_F(CorrectionStoreTest, OneEditWithTwoPlacesIsActiveAtOnce) {
  CorrectionStore store;
  store.learn("x-bill-y-bill", "x-invoice-y-invoice");
  EXPECT_EQ(store.active(), (Subs{{"bill", "invoice"}}));
}

TEST_F(CorrectionStoreTest, TiesSwitchASourceOff) {
  // The number under x and the empty object are passed over without spoiling the other entries.
  // bill has two targets at 2 and is off, while ACME leads by 5 to 1 and is on.
  write_text(config::corrections_path(), R"({"bill": {"invoice": 2, "receipt": 2}, "x": 5,
      "acme": {"ACME": 5, "Acme": 1}, "empty": {}})");
  CorrectionStore store;
  EXPECT_EQ(store.active(), (Subs{{"acme", "ACME"}}));
  // Raises invoice to 3 against 2, which breaks the tie and switches the source back on.
  store.learn("bill", "invoice");
  EXPECT_EQ(store.active(), (Subs{{"bill", "invoice"}, {"acme", "ACME"}}));
}

TEST_F(CorrectionStoreTest, ListRulesPutsActiveFirst) {
  write_text(config::corrections_path(),
             R"({"colour": {"color": 5, "hue": 5}, "bill": {"invoice": 2}, "pic": {"photo": 3}})");
  // Active rules are sorted by count, so pic with 3 precedes bill with 2. colour comes last in
  // spite of its 5, because its two targets tie.
  CorrectionStore store;
  auto rules = store.list_rules();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].from, "pic");
  EXPECT_EQ(rules[1].from, "bill");
  EXPECT_TRUE(rules[1].active);
  EXPECT_EQ(rules[2].from, "colour");
  EXPECT_EQ(rules[2].to, "color");
  EXPECT_EQ(rules[2].count, 5);
  EXPECT_FALSE(rules[2].active);
}

TEST_F(CorrectionStoreTest, BadFilesGiveAnEmptyMemoryAndClearDeletes) {
  // The first text does not parse; the other two are valid JSON, but their top level is not an
  // object.
  for (const char* content : {"not json", "[1]", "\"text\""}) {
    SCOPED_TRACE(content);
    write_text(config::corrections_path(), content);
    EXPECT_TRUE(CorrectionStore().list_rules().empty());
  }
  CorrectionStore store;
  store.learn("a-bill", "a-invoice");
  EXPECT_TRUE(std::filesystem::exists(config::corrections_path()));
  // Clearing has to empty the counts held in memory as well as delete the file, which the last two
  // checks test separately.
  store.clear();
  EXPECT_FALSE(std::filesystem::exists(config::corrections_path()));
  EXPECT_TRUE(store.list_rules().empty());
}

// Renaming learns from the stems of the proposed and the typed name, and the
// review suggests for the stem of a later proposal: a correction is found
// again for a name of the same shape, whatever its dots.
TEST_F(CorrectionStoreTest, LearnedFromRenamedFilesFoundForNamesOfTheSameShape) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> renamed; // (proposed, typed)
    std::string later;                                        // a later proposal
    std::string expected;                                     // its stem, corrected
  };
  // Only the last extension is cut, so team.bill.tar.gz has the stem team.bill.tar. A leading dot
  // does not start an extension: .bill-notes is a stem as a whole. Each case has two renames,
  // which brings its pair to the count of 2 it needs.
  const std::vector<Case> cases = {
      {"one extension",
       {{"acme-bill-march.pdf", "acme-invoice-march.pdf"}, {"x-bill.pdf", "x-invoice.pdf"}},
       "acme-bill-april.pdf",
       "acme-invoice-april"},
      {"dots inside the name",
       {{"scan.v2.bill.pdf", "scan.v2.invoice.pdf"}, {"a.bill.png", "a.invoice.png"}},
       "team.bill.tar.gz",
       "team.invoice.tar"},
      {"hidden file, no extension",
       {{".bill-notes", ".invoice-notes"}, {".x-bill", ".x-invoice"}},
       ".bill-draft",
       ".invoice-draft"},
      {"hidden file with an extension",
       {{".bill-notes.txt", ".invoice-notes.txt"}, {".x-bill.md", ".x-invoice.md"}},
       ".bill-draft.txt",
       ".invoice-draft"},
      {"no extension",
       {{"acme-bill", "acme-invoice"}, {"x-bill", "x-invoice"}},
       "team-bill",
       "team-invoice"},
      {"extension typed differently",
       {{"acme-bill.jpg", "acme-invoice.jpeg"}, {"x-bill.JPG", "x-invoice.jpg"}},
       "team-bill.jpg",
       "team-invoice"},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file of its own for each case, so counts learnt in one cannot make a correction active in
    // the next.
    CorrectionStore store(home() / ("corrections-" + std::to_string(++number) + ".json"));
    for (const auto& [proposed, typed] : c.renamed) {
      store.learn(stem_of(proposed), stem_of(typed));
    }
    EXPECT_EQ(store.suggest(stem_of(c.later)).first, c.expected);
  }
}

TEST_F(CorrectionStoreTest, NonAsciiIsEscapedInTheFile) {
  CorrectionStore store;
  store.learn("caf-bill", "café-bill");
  store.learn("caf-bill", "café-bill");
  // The doubled backslash is one backslash in the searched text: the file holds the six-character
  // escape and not the UTF-8 bytes of the letter.
  EXPECT_NE(read_text(config::corrections_path()).find("\"caf\\u00e9\": 2"), std::string::npos);
}

} // namespace
} // namespace quillet::naming
