/*
 * Checks the Unicode text helpers against fixed pairs of input and expected output: case mapping,
 * trimming, plurals, line splitting, digit matching, UTF-8 repair, accent stripping and natural
 * sort keys. The tests share no state, so they can run in any order. Larger ones walk a table and
 * put the row's name in the failure message, so a new case is usually one more row.
 */
#include "core/util/unicode.h"

#include <gtest/gtest.h>

namespace quillet::util {
namespace {

TEST(Unicode, CaseMappingIsFullAndLocaleIndependent) {
  struct Case {
    const char* name;
    // A plain function pointer lets one table drive all four mappings, so each must keep this
    // signature.
    std::string (*fn)(std::string_view);
    std::string input;
    std::string expected;
  };
  // Several rows change the length of the text, which a one-for-one mapping could not do: U+0130
  // lowers to two code points, and U+00DF uppers to SS. The signs @ [ ` { sit right beside the
  // ASCII letter ranges and catch a range that is one too wide.
  const Case cases[] = {
      {"dotted capital I lowers to i plus combining dot", to_lower, "\u0130", "i\u0307"},
      {"sharp s uppers to SS", to_upper, "stra\u00dfe", "STRASSE"},
      {"final sigma", to_lower, "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
      {"folding maps sharp s to ss", case_fold, "Stra\u00dfe", "strasse"},
      {"capitalize title-cases the first and lowers the rest", capitalize, "\u01c6EMAL",
       "\u01c5emal"},
      {"ascii lowers letters only", to_lower, "Invoice_2024-AZaz@[`{.PDF",
       "invoice_2024-azaz@[`{.pdf"},
      {"ascii uppers letters only", to_upper, "Invoice_2024-AZaz@[`{.pdf",
       "INVOICE_2024-AZAZ@[`{.PDF"},
      {"ascii folds to lower case", case_fold, "MiXeD Case 42", "mixed case 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fn(c.input), c.expected);
  }
}

TEST(Unicode, TrimStripsUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\u00a0\u3000 abc\t\n\u2003"), "abc");
  EXPECT_EQ(trim("   "), "");
}

TEST(Unicode, CountedNounsTakeTheirPlural) {
  struct Case {
    std::size_t n;
    const char* noun;
    const char* said;
  };
  // Only 1 is singular, so zero reads "0 files".
  for (const auto& c : {Case{0, "file", "0 files"}, Case{1, "file", "1 file"},
                        Case{2, "rename", "2 renames"}, Case{1, "new file", "1 new file"}}) {
    SCOPED_TRACE(c.said);
    EXPECT_EQ(count_noun(c.n, c.noun), c.said);
  }
}

TEST(Unicode, LinesEndAtLfCrLfAndCr) {
  // CR LF has to count as one line end; taken as two, it would put an empty line between b and c.
  EXPECT_EQ(split_lines("a\nb\r\nc\rd"), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(Unicode, RegexDigitClassMatchesAnyDecimalDigit) {
  Regex re("\\d{4}");
  EXPECT_TRUE(re.full_match("\u0662\u0660\u0662\u0664"));  // Arabic-Indic 2024
  EXPECT_FALSE(re.full_match("\u00b2\u00b2\u00b2\u00b2")); // superscripts are No, not Nd
}

TEST(Unicode, InvalidBytesBecomeReplacementCharacters) {
  // The literal is split because a hex escape swallows every hex digit after it: written together,
  // the b would join \xff.
  EXPECT_EQ(sanitize_utf8("a\xff"
                          "b"),
            "a\uFFFD"
            "b");
  // Both count code points, not bytes: this text has 5 bytes but length 3.
  EXPECT_EQ(take("\u00e9t\u00e9", 2), "\u00e9t");
  EXPECT_EQ(length("\u00e9t\u00e9"), 3u);
}

TEST(Unicode, SanitizeKeepsValidStretchesAroundInvalidBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // Bytes that can start no character get one mark each, so \xff\xfe gives two. The cut character
  // \xe6\x96 is the start of a three-byte sequence and gives one mark for both bytes.
  const std::vector<Case> cases = {
      {"all valid", "caf\u00e9 \u6587\U0001F600", "caf\u00e9 \u6587\U0001F600"},
      {"empty", "", ""},
      {"invalid first",
       "\xff"
       "ab",
       "\uFFFD"
       "ab"},
      {"invalid last", "ab\xfe", "ab\uFFFD"},
      {"two invalid in a row",
       "a\xff\xfe"
       "b",
       "a\uFFFD\uFFFD"
       "b"},
      {"cut multi-byte character at the end", "\u00e9\xe6\x96", "\u00e9\uFFFD"},
      {"only invalid", "\x80", "\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_utf8(c.bytes), c.expected) << c.name;
  }
}

TEST(Unicode, StripAccentsKeepsTheLetters) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"precomposed accents", "Caf\u00e9 M\u00fcller", "Cafe Muller"},
      {"combining marks", "Cafe\u0301", "Cafe"},
      {"letters without accents stay", "\u00df \u00f8", "\u00df \u00f8"},
      {"other scripts stay", "\u6771\u4eac", "\u6771\u4eac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_accents(c.input), c.expected);
  }
}

TEST(Unicode, NaturalSortKeyComparesNumbersAsNumbers) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // Digit runs compare by value: 103 comes before 1007, although character by character 1007 would
  // win at its third digit. For 007 and 7 the values tie, and the text decides.
  const Case cases[] = {
      {"103 before 1007", "103.pdf", "1007.pdf"},
      {"9 before 10 inside a name", "scan 9.jpg", "scan 10.jpg"},
      {"numbers before letters", "2024 a", "a 2024"},
      {"letter case does not decide", "apple", "Banana"},
      {"a shorter name first", "report", "report 2"},
      {"numbers inside words", "img2x", "img10x"},
      {"leading zeros compare as the number", "007b", "8a"},
      {"equal numbers: the name decides, so the order is total", "007", "7"},
      {"other digits count too", "\u0663", "\u0661\u0660"}, // Arabic-Indic 3 before 10
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(natural_sort_key(c.before), natural_sort_key(c.after));
    EXPECT_GT(natural_sort_key(c.after), natural_sort_key(c.before));
  }
  EXPECT_EQ(natural_sort_key("x1"), natural_sort_key("x1"));
}

} // namespace
} // namespace quillet::util
