/*
 * Follows a file name from the extracted fields to the final free name. build_base_name cleans the
 * values and fills the profile's template, apply_format changes the word style, add_date_stamp may
 * add a date, and unique_name cuts the result to the byte limit and numbers it if the name is
 * taken. The steps rely on each other's output: the formatter expects hyphens and underscores from
 * the first step, and the stamp picks a separator that suits the format. The set of taken names is
 * the only state carried between calls, and unique_name adds to it each time.
 */
#include "core/naming/name_builder.h"
#include "core/util/unicode.h"

#include <ctime>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace quillet::naming {
namespace {

using test_support::repeat;

// The pointer is dereferenced unchecked, so pass only names of built-in profiles.
const Profile& builtin(const std::string& name) {
  return *find_profile(builtin_profiles(), name);
}

Fields document_fields(const std::string& date) {
  return {{"date", date},
          {"sender", "acme insurance"},
          {"doctype", "invoice"},
          {"topic", "car policy renewal"}};
}

TEST(NameBuilder, BaseNames) {
  struct Case {
    const char* name;
    const char* profile;
    Fields fields;
    std::string expected;
  };
  // Fields are joined by underscores in the document profile and by hyphens in the generic one. A
  // word already used earlier is dropped: with sender acme and doctype invoice, the topic acme
  // invoice march leaves only march. Dates, two-digit numbers and short pieces such as ab are
  // exempt and may repeat. The control character case passes a length of 8 so the null byte does
  // not end the string, and splits its literal because the b would otherwise be read as part of
  // the hex escape.
  const std::vector<Case> cases = {
      {"generic leaves photo out",
       "generic",
       {{"subject", "golden retriever"}, {"detail", "running on beach"}, {"doctype", "photo"}},
       "golden-retriever-running-on-beach"},
      {"document with date", "document", document_fields("2024-03-15"),
       "2024-03-15_acme-insurance_invoice_car-policy-renewal"},
      {"document without date", "document", document_fields("unknown"),
       "acme-insurance_invoice_car-policy-renewal"},
      {"repeated words removed",
       "document",
       {{"date", "unknown"},
        {"sender", "acme"},
        {"doctype", "invoice"},
        {"topic", "acme invoice march"}},
       "acme_invoice_march"},
      {"nothing usable gives the fallback",
       "generic",
       {{"subject", "unknown"}, {"detail", "UNKNOWN"}, {"doctype", "scan"}},
       "unidentified-item"},
      {"path traversal is cleaned",
       "generic",
       {{"subject", "../../etc/passwd"}, {"detail", "C:\\Windows"}, {"doctype", "diagram"}},
       "etc-passwd-c-windows-diagram"},
      {"letters and marks of any script survive",
       "generic",
       {{"subject", "Caf\u00e9 M\u00fcller"}, {"detail", "नमस्ते दुनिया"}, {"doctype", "logo"}},
       "caf\u00e9-m\u00fcller-नमस्ते-दुनिया-logo"},
      {"decomposed input comes out NFC",
       "generic",
       {{"subject", "Cafe\u0301"}, {"detail", "unknown"}, {"doctype", "logo"}},
       "caf\u00e9-logo"},
      {"underscore inside a value becomes a hyphen",
       "generic",
       {{"subject", "a_b"}, {"detail", "unknown"}, {"doctype", "unknown"}},
       "a-b"},
      {"control characters and null bytes become separators",
       "generic",
       {{"subject", std::string("a\x01"
                                "b\n\tc\0d",
                                8)},
        {"detail", "unknown"},
        {"doctype", "logo"}},
       "a-b-c-d-logo"},
      {"a date written twice stays twice",
       "generic",
       {{"subject", "2024-03-15 report"}, {"detail", "2024-03-15"}, {"doctype", "chart"}},
       "2024-03-15-report-2024-03-15-chart"},
      {"short pieces and two-digit numbers are never removed",
       "generic",
       {{"subject", "ab 12 ab"}, {"detail", "12"}, {"doctype", "chart"}},
       "ab-12-ab-12-chart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_base_name(c.fields, builtin(c.profile)), c.expected);
  }
}

TEST(NameBuilder, LengthLimitCountsCharactersAndDropsTrailingHyphen) {
  std::string subject(130, 'a');
  // 120 is the limit when none is passed.
  EXPECT_EQ(build_base_name({{"subject", subject}}, builtin("generic")), std::string(120, 'a'));
  std::string accented;
  for (int i = 0; i < 130; ++i) {
    accented += "\u00e9";
  }
  // Each of these letters takes two bytes, so 120 characters are 240 bytes: the limit counts
  // characters here, and the byte limit is left to unique_name.
  EXPECT_EQ(quillet::util::length(build_base_name({{"subject", accented}}, builtin("generic"))),
            120u);
  // abcd-efgh cut at 5 gives abcd-, and the hyphen left at the end is dropped.
  EXPECT_EQ(build_base_name({{"subject", "abcd efgh"}}, builtin("generic"), 5), "abcd");
  // The date and its underscore make exactly 11 characters. Unlike a hyphen, the underscore at the
  // end stays.
  EXPECT_EQ(build_base_name(document_fields("2024-03-15"), builtin("document"), 11), "2024-03-15_");
}

TEST(NameBuilder, Formats) {
  struct Case {
    const char* name;
    std::string base;
    std::string fmt;
    std::string expected;
  };
  const std::string dog = "golden-retriever-running-on-beach";
  const std::string doc = "2024-03-15_acme-insurance_invoice_car-policy-renewal";
  // Dates keep their hyphens in each format, while the hyphens and underscores around them follow
  // the style. In camel the first word stays lower case, but after a leading date it is no longer
  // first, hence 2024-03-15Acme. Capitalising follows Unicode and not single bytes: a sharp s
  // grows to SS, the dz digraph takes its title form, and a sigma at the end of a word gets its
  // final shape.
  const std::vector<Case> cases = {
      {"kebab", dog, "kebab", dog},
      {"snake", dog, "snake", "golden_retriever_running_on_beach"},
      {"spaces", dog, "spaces", "Golden Retriever Running On Beach"},
      {"camel", dog, "camel", "goldenRetrieverRunningOnBeach"},
      {"pascal_snake", dog, "pascal_snake", "Golden_Retriever_Running_On_Beach"},
      {"unknown format is kebab", dog, "shouting", dog},
      {"document pascal_snake", doc, "pascal_snake",
       "2024-03-15_Acme_Insurance_Invoice_Car_Policy_Renewal"},
      {"document snake", doc, "snake", "2024-03-15_acme_insurance_invoice_car_policy_renewal"},
      {"document spaces", doc, "spaces", "2024-03-15 Acme Insurance Invoice Car Policy Renewal"},
      {"document camel", doc, "camel", "2024-03-15AcmeInsuranceInvoiceCarPolicyRenewal"},
      {"digit-first pascal_snake", "3d-model-render", "pascal_snake", "3d_Model_Render"},
      {"digit-first camel", "3d-model-render", "camel", "3dModelRender"},
      {"digit-first spaces", "3d-model-render", "spaces", "3d Model Render"},
      {"a date written twice stays twice in every format", "2024-03-01-x-2024-03-01", "snake",
       "2024-03-01_x_2024-03-01"},
      {"sharp s upper-cases to SS", "\u00dfx-y", "pascal_snake", "SSx_Y"},
      {"capitalise title-cases the first letter only", "\u01c6emal-x", "spaces", "\u01c5emal X"},
      {"capitalise lower-cases the rest with final sigma", "\u03bf\u0394\u039f\u03a3", "spaces",
       "\u039f\u03b4\u03bf\u03c2"},
      {"dotted capital I lower-cases fully", "x-\u0130stanbul", "spaces", "X \u0130stanbul"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_format(c.base, c.fmt), c.expected);
  }
}

// The newest year normalize_date accepts moves with the clock, so the expected values are worked
// out from today's local date; tm_year counts from 1900.
int next_year() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900 + 1;
}

TEST(NameBuilder, NormalizeDate) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Blanks around the date are trimmed, but the digits must be complete: 2024-3-15 is refused. The
  // day must exist, so 29 February passes in 2024 and fails in 2023. The full date 1970-01-01 is
  // refused although the month 1970-01 passes. Next year is the last one accepted.
  const std::vector<Case> cases = {
      {"2024-02-30", ""},
      {"2024-13", ""},
      {"1899-05-01", ""},
      {"1970-01-01", ""},
      {"24-03-15", ""},
      {"2024-3-15", ""},
      {"1970-01", "1970-01"},
      {" 2024-03 ", "2024-03"},
      {"2024-02-29", "2024-02-29"},
      {"2023-02-29", ""},
      {"2024-03-15x", ""},
      {std::to_string(next_year()) + "-01-01", std::to_string(next_year()) + "-01-01"},
      {std::to_string(next_year() + 1) + "-01-01", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_date(c.input), c.expected);
  }
  // Only the shape is tested here, so 2024-99-99 passes although normalize_date would refuse it.
  // One digit for the day is not enough.
  EXPECT_TRUE(looks_like_date(" 2024-99-99 "));
  EXPECT_TRUE(looks_like_date("2024-03"));
  EXPECT_FALSE(looks_like_date("2024-03-1"));
}

TEST(NameBuilder, DateFromFilename) {
  struct Case {
    std::string stem;
    std::string expected;
  };
  // Digits that form no date are passed over, so 1234 does not hide the 20240315 behind it.
  // 20241399 is refused for its month 13, and seven digits are too few. With two dates in the stem
  // the first one wins.
  const std::vector<Case> cases = {
      {"IMG_20240315_123456", "2024-03-15"},
      {"Scan 2024.03.15", "2024-03-15"},
      {"IMG_1234_20240315", "2024-03-15"},
      {"photo-1999-12-31", "1999-12-31"},
      {"report_20241399", ""},
      {"DSC01234", ""},
      {"2024315", ""},
      {"scan_20240315_20230101", "2024-03-15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    EXPECT_EQ(date_from_filename(c.stem), c.expected);
  }
}

// The stamp is added after formatting and joined with an underscore for pascal_snake and snake, a
// blank for spaces and a hyphen for kebab and camel. When a stamp is passed, the time argument has
// no effect, hence the 0.
TEST(NameBuilder, DateStamp) {
  const std::string base = "acme-insurance_invoice_car-policy-renewal";
  EXPECT_EQ(
      add_date_stamp(apply_format(base, "pascal_snake"), "pascal_snake", 0, "prefix", "2024-03-15"),
      "2024-03-15_Acme_Insurance_Invoice_Car_Policy_Renewal");
  EXPECT_EQ(add_date_stamp(base, "kebab", 0, "suffix", "2024-03-15"),
            "acme-insurance_invoice_car-policy-renewal-2024-03-15");
  EXPECT_EQ(add_date_stamp(apply_format(base, "camel"), "camel", 0, "prefix", "2024-03-15"),
            "2024-03-15-acmeInsuranceInvoiceCarPolicyRenewal");
  EXPECT_EQ(add_date_stamp("a b", "spaces", 0, "suffix", "2024-03-15"), "a b 2024-03-15");
  // A month inside the name already counts as a date, so no mode adds a second one, even when it
  // differs from the stamp.
  for (const char* mode : {"prefix", "suffix", "none"}) {
    EXPECT_EQ(add_date_stamp("acme-2024-03-invoice", "kebab", 0, mode, "2025-01-01"),
              "acme-2024-03-invoice");
  }
  // Without a stamp the time is formatted in local time.
  std::tm tm{};
  tm.tm_year = 2021 - 1900;
  // Months count from 0, so 6 is July. Noon keeps the day well away from midnight, and tm_isdst -1
  // lets mktime work out whether summer time applies.
  tm.tm_mon = 6;
  tm.tm_mday = 4;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  double when = static_cast<double>(std::mktime(&tm));
  EXPECT_EQ(add_date_stamp("x", "snake", when, "prefix"), "2021-07-04_x");
}

TEST(NameBuilder, UniqueNameIgnoresCase) {
  // The set holds names in lower case, while the returned name keeps the case it was given.
  TakenNames taken = {"invoice.pdf", "invoice-2.pdf"};
  EXPECT_EQ(unique_name("Invoice", ".pdf", taken), "Invoice-3.pdf");
  // unique_name has recorded its own result, which is why the same request gives 4 next.
  EXPECT_TRUE(taken.count("invoice-3.pdf"));
  EXPECT_EQ(unique_name("Invoice", ".pdf", taken), "Invoice-4.pdf");
  EXPECT_EQ(unique_name("noext", "", taken), "noext");
  EXPECT_EQ(unique_name("\u00c9t\u00e9", ".jpg", taken), "\u00c9t\u00e9.jpg");
  // Case is folded beyond ASCII too: the accented capitals and the extension .JPG meet the name
  // stored just before.
  EXPECT_EQ(unique_name("\u00e9T\u00c9", ".JPG", taken), "\u00e9T\u00c9-2.JPG");
}

TEST(NameBuilder, ManyFilesOfOneNameTakeTheSmallestFreeNumbers) {
  // The plain name is taken, so numbering starts at 2. The 4 is occupied beforehand and must be
  // skipped, which makes the six results 2, 3, 5, 6, 7 and 8.
  TakenNames taken = {"scan.pdf", "img_0001.jpg", "scan-4.pdf"};
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) {
    got.push_back(unique_name("Scan", ".pdf", taken));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Scan-2.pdf", "Scan-3.pdf", "Scan-5.pdf", "Scan-6.pdf",
                                           "Scan-7.pdf", "Scan-8.pdf"}));
  // A number given back is handed out again before the next new one; other
  // names going away change nothing.
  taken.erase("img_0001.jpg");
  taken.erase("scan-6.pdf");
  taken.erase("scan-3.pdf");
  // This name was never in the set. 03 is not how unique_name writes a number, so erasing it must
  // not free anything.
  taken.erase("scan-03.pdf");
  // 6 was given back before 3, yet 3 comes first: the smallest free number counts, not the order
  // of erasing. With both used up, numbering goes on at 9.
  EXPECT_EQ(unique_name("Scan", ".pdf", taken), "Scan-3.pdf");
  EXPECT_EQ(unique_name("Scan", ".pdf", taken), "Scan-6.pdf");
  EXPECT_EQ(unique_name("Scan", ".pdf", taken), "Scan-9.pdf");
  // Freed and taken again by someone else: not free.
  taken.erase("scan-2.pdf");
  taken.insert("scan-2.pdf");
  // 2 was free for a moment but is taken again, so the set itself has to be consulted before a
  // freed number is reused.
  EXPECT_EQ(unique_name("SCAN", ".pdf", taken), "SCAN-10.pdf");
  EXPECT_EQ(unique_name("Scan", ".PDF", taken), "Scan-11.PDF") << "letter case never matters";
}

TEST(NameBuilder, UniqueNamesFitTheFileSystemsByteLimit) {
  // 100 CJK characters are 300 bytes; ext4, Btrfs and XFS take 255.
  const std::string cat = "\u732b";
  TakenNames taken;
  // 83 characters are 249 bytes and the extension makes 253; one more character would give 256.
  // With -2 added the name is exactly 255 bytes, so the same 83 still fit.
  EXPECT_EQ(unique_name(repeat(cat, 100), ".jpg", taken), repeat(cat, 83) + ".jpg");
  EXPECT_EQ(unique_name(repeat(cat, 100), ".jpg", taken), repeat(cat, 83) + "-2.jpg");
  EXPECT_EQ(unique_name(repeat(cat, 100), ".jpg", taken), repeat(cat, 83) + "-3.jpg");
  const std::string de = "\u0434";
  EXPECT_EQ(unique_name(repeat(de, 130), ".pdf", taken), repeat(de, 125) + ".pdf");
  // At two bytes a letter, 125 letters and -2.pdf would need 256 bytes. The stem gives up one
  // letter so that the number and the extension stay whole.
  EXPECT_EQ(unique_name(repeat(de, 130), ".pdf", taken), repeat(de, 124) + "-2.pdf");
  for (const auto& name : taken) {
    EXPECT_LE(name.size(), 255u) << name;
  }
  // Names that fit are left alone.
  EXPECT_EQ(unique_name(repeat(cat, 83), ".jpg", taken), repeat(cat, 83) + "-4.jpg");
}

TEST(NameBuilder, CutToBytesKeepsGraphemesWhole) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t max_bytes;
    std::string expected;
  };
  const std::string e_acute = "e\u0301"; // three bytes, one grapheme
  // The cut moves back to the last complete grapheme. Ten bytes hold three accented letters of
  // three bytes each; the tenth byte would be a bare e without its mark. In the Devanagari case
  // the third letter would fit at 9 bytes, but it belongs with the signs after it, so only two
  // letters, 6 bytes, remain. Separators left at the end go as well.
  const Case cases[] = {
      {"fits", "abc-def", 7, "abc-def"},
      {"ascii", "abcdef", 4, "abcd"},
      {"dangling separators dropped", "abc-_ def", 6, "abc"},
      {"not inside a code point", repeat("\u732b", 3), 8, repeat("\u732b", 2)},
      {"not between a letter and its mark", repeat(e_acute, 10), 10, repeat(e_acute, 3)},
      {"not inside a Devanagari cluster", "\u0928\u092e\u0938\u094d\u0924\u0947", 11,
       "\u0928\u092e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_to_bytes(c.text, c.max_bytes), c.expected);
  }
}

// The function returns a reason or nothing, so true means refused. The length limit is 255 bytes
// inclusive.
TEST(NameBuilder, UnsafeNameReasons) {
  EXPECT_FALSE(unsafe_name_reason("invoice.pdf"));
  EXPECT_FALSE(unsafe_name_reason("a..b.pdf")) << "dots inside a name are harmless";
  EXPECT_FALSE(unsafe_name_reason(std::string(255, 'x')));
  EXPECT_TRUE(unsafe_name_reason(std::string(256, 'x')));
  // The explicit length keeps the null byte inside the view; built from the literal alone, it
  // would end after the a.
  EXPECT_TRUE(unsafe_name_reason(std::string_view("a\0b", 3)));
  EXPECT_TRUE(unsafe_name_reason(".."));
  EXPECT_TRUE(unsafe_name_reason("a/b"));
  EXPECT_TRUE(unsafe_name_reason(".bashrc"));
}

TEST(NameBuilder, SlugifyIsPathSafe) {
  EXPECT_EQ(slugify("../../etc/passwd"), "etc-passwd");
  EXPECT_EQ(slugify("  Hello, World!  "), "hello-world");
  EXPECT_EQ(slugify("a_b"), "a-b");
  // Nothing usable leaves an empty slug, so a caller needs a fallback such as the
  // unidentified-item of build_base_name.
  EXPECT_EQ(slugify("///"), "");
  EXPECT_EQ(slugify("\u4e2d\u6587 \u540d\u5b57"), "\u4e2d\u6587-\u540d\u5b57");
}

} // namespace
} // namespace quillet::naming
