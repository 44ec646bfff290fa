/*
 * Checks whether the values proposed for a file's name can be found in that file's own text. Free
 * fields are compared word by word after folding, and dates are looked up in the written forms of
 * the given languages. ground_fields then applies both checks to the fields of a profile and
 * returns one result for each field it checked, with a reason when the value was not found.
 */
#include "core/naming/grounding.h"

#include <gtest/gtest.h>

namespace quillet::naming {
namespace {

const std::vector<std::string> EN = {"en"};
const std::vector<std::string> DE = {"de"};

TEST(Grounding, FreeFieldsAreFoundInTheFilesText) {
  struct Case {
    const char* name;
    std::string value;
    std::string text;
    bool grounded;
  };
  // Each word of the value must be found, in whatever order, so acme industries fails on its
  // second word. A longer word may also be the start of a word in the text, as rechnung in
  // Rechnungsnummer, but not its middle: corp is not found in incorporated. Short words get no
  // such leeway, or ac would match Acme. Joined words count too: acmecorp matches Acme Corp.
  const Case cases[] = {
      {"the same words", "acme corp", "Invoice from Acme Corp, Main Street", true},
      {"case and punctuation folded", "acme corp", "ACME-CORP. Ltd", true},
      {"accents folded both ways", "muller gmbh", "Rechnung der M\u00fcller GmbH", true},
      {"accented value, plain text", "caf\u00e9 central", "CAFE CENTRAL, Wien", true},
      {"words in another order", "services march", "March services", true},
      {"a plural of a long word", "invoice", "Invoices for 2024", true},
      {"the start of a compound", "rechnung", "Rechnungsnummer 42", true},
      {"written without blanks by the model", "acmecorp", "Acme Corp", true},
      {"one word missing", "acme industries", "Acme Corp", false},
      {"a made-up sender", "globex", "Invoice from Acme Corp", false},
      {"a short word must be whole", "ac", "Acme", false},
      {"a part of a word is not the word", "corp", "incorporated", false},
      {"numbers are words too", "inv 2024 001", "Invoice INV-2024-001", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FieldGrounding g = ground_free_field("sender", c.value, c.text);
    EXPECT_EQ(g.grounded, c.grounded);
    EXPECT_EQ(g.field, "sender");
    if (c.grounded) {
      EXPECT_EQ(g.reason, "");
    } else {
      // The reason quotes the value as it was passed in, so a caller can show it directly.
      EXPECT_EQ(g.reason, "\u201c" + c.value + "\u201d does not appear in the file");
    }
  }
}

TEST(Grounding, DatesAreFoundInTheirWrittenForms) {
  struct Case {
    const char* name;
    std::string value;
    std::string text;
    // Decides which month names and which orders of day and month are accepted.
    std::vector<std::string> languages;
    bool grounded;
  };
  // 04/03/2024 shows why the language matters: in German it is 4 March, so 2024-03-04 is found and
  // 2024-04-03 is not. English also accepts the month first, as in 03/15/2024. A shorter value
  // needs less evidence: 2024-03 is found inside 2024-03-15. A month name of a language that was
  // not passed proves nothing, so the German spelling fails with EN.
  const Case cases[] = {
      {"ISO", "2024-03-15", "Date: 2024-03-15", EN, true},
      {"ISO with slashes", "2024-03-15", "2024/03/15", EN, true},
      {"day.month.year", "2024-03-15", "Datum 15.03.2024", DE, true},
      {"day.month.year without zeros", "2024-03-05", "am 5.3.2024", DE, true},
      {"day/month/year", "2024-03-15", "15/03/2024", EN, true},
      {"month/day/year in English", "2024-03-15", "03/15/2024", EN, true},
      {"month/day/year is not German", "2024-03-04", "04/03/2024", DE, true},
      {"the other reading of 04/03 in German", "2024-04-03", "04/03/2024", DE, false},
      {"two-digit year", "2024-03-15", "15.03.24", DE, true},
      {"English words", "2024-03-15", "15 March 2024", EN, true},
      {"English words, month first", "2024-03-15", "March 15, 2024", EN, true},
      {"English ordinal", "2024-03-01", "1st March 2024", EN, true},
      {"English abbreviation", "2024-09-15", "15 Sept. 2024", EN, true},
      {"German", "2024-03-15", "15. M\u00e4rz 2024", DE, true},
      {"German month not read as English", "2024-03-15", "15. M\u00e4rz 2024", EN, false},
      {"French", "2024-03-15", "le 15 mars 2024", {"fr"}, true},
      {"French first of the month", "2024-08-01", "1er ao\u00fbt 2024", {"fr"}, true},
      {"Spanish", "2024-03-15", "15 de marzo de 2024", {"es"}, true},
      {"Portuguese", "2024-03-15", "15 de mar\u00e7o de 2024", {"pt"}, true},
      {"Italian", "2024-03-15", "15 marzo 2024", {"it"}, true},
      {"Dutch", "2024-03-15", "15 maart 2024", {"nl"}, true},
      {"every language at once", "2024-03-15", "Wien, am 15. M\u00e4rz 2024", DATE_LANGUAGES, true},
      {"a month in words", "2024-03", "Statement for March 2024", EN, true},
      {"a month in figures", "2024-03", "Period 03/2024", EN, true},
      {"a month of a full date", "2024-03", "Issued 2024-03-15", EN, true},
      {"a year", "2024", "Annual report 2024", EN, true},
      {"another day", "2024-03-16", "15 March 2024", EN, false},
      {"another year", "2023-03-15", "15 March 2024", EN, false},
      {"no date at all", "2024-03-15", "Dear customer, thank you", DATE_LANGUAGES, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FieldGrounding g = ground_date("date", c.value, c.text, c.languages);
    EXPECT_EQ(g.grounded, c.grounded);
    // The message repeats the date in its normalised form, since the text holds no matching
    // spelling to quote.
    EXPECT_EQ(g.reason, c.grounded ? "" : "The date " + c.value + " does not appear in the file");
  }
}

TEST(Grounding, ChecksTheFreeFieldsAndTheDateOfAProfile) {
  const Profile* document = find_profile(builtin_profiles(), "document");
  // Stops the test here, because the pointer is dereferenced below.
  ASSERT_NE(document, nullptr);
  // The date is in the text as 15.03.2024 and globex is not there at all, so one check passes and
  // one fails.
  const Fields fields = {
      {"date", "2024-03-15"}, {"sender", "globex"}, {"doctype", "invoice"}, {"topic", "unknown"}};
  const std::string text = "ACME Corp\nInvoice no. 7\n15.03.2024\nCleaning services";
  const auto checks = ground_fields(*document, fields, text, DATE_LANGUAGES);
  // doctype has a vocabulary and topic is unknown: neither is checked.
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].field, "date");
  EXPECT_TRUE(checks[0].grounded);
  EXPECT_EQ(checks[1].field, "sender");
  EXPECT_FALSE(checks[1].grounded);
  EXPECT_EQ(checks[1].reason, "\u201cglobex\u201d does not appear in the file");
}

// Without text nothing can be confirmed or denied, so the result is an empty list and not a list
// of failures. Blanks, tabs and line ends alone count as no text.
TEST(Grounding, AFileWithoutTextIsNotCheckedAtAll) {
  const Profile* document = find_profile(builtin_profiles(), "document");
  ASSERT_NE(document, nullptr);
  const Fields fields = {{"date", "2024-03-15"}, {"sender", "globex"}};
  EXPECT_TRUE(ground_fields(*document, fields, "", DATE_LANGUAGES).empty());
  EXPECT_TRUE(ground_fields(*document, fields, " \n\t", DATE_LANGUAGES).empty());
}

// Letters are lower-cased and lose their accents, each run of other characters becomes one blank,
// and the ends are trimmed. The apostrophe splits a word as well, which leaves a single s. A sharp
// s becomes two letters, and a date falls apart into its numbers, 15 03 2024.
TEST(Grounding, TheFoldedFormOfAText) {
  EXPECT_EQ(grounding_form("  ACME-Corp.,  M\u00fcller\u2019s  "), "acme corp muller s");
  EXPECT_EQ(grounding_form("Stra\u00dfe 15.03.2024"), "strasse 15 03 2024");
}

} // namespace
} // namespace quillet::naming
