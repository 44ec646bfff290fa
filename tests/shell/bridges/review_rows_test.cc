/*
 * Checks the JSON row that review_row builds from a rename proposal: whether it asks for a look,
 * what it says of each field and how it sorts. Each test starts from the proposal made by named(),
 * adds grounding or confidence where it needs them, and reads the row back. Nothing is written to
 * disk; the paths are plain strings.
 */
#include "shell/bridges/review_rows.h"

#include <gtest/gtest.h>

#include "core/util/unicode.h"

namespace quillet::shell {
namespace {

// The order of these fields matters: the rationale test reads date, sender and doctype back as
// indexes 0, 1 and 2.
engine::RenameProposal named(const std::string& path) {
  engine::RenameProposal p;
  p.path = path;
  p.new_name = "acme-invoice.txt";
  p.fields = {{"date", "2024-03-15"}, {"sender", "acme corp"}, {"doctype", "invoice"}};
  p.index_kind = "text";
  return p;
}

// What marks a card for a look, and what "Why this name" says of each field.
TEST(ReviewRows, ACardNeedsALookForAFieldNotInTheFileOrOneTheModelDoubts) {
  struct Case {
    const char* name;
    std::vector<naming::FieldGrounding> grounding;
    std::vector<std::pair<std::string, double>> confidence;
    bool look;
    std::vector<std::string> reasons;
  };
  // The scores bracket the cut-off for doubt: 0.5 passes without a reason, while 0.3 raises one
  // that quotes the field's value from named().
  const Case cases[] = {
      {"everything found", {{"sender", "acme corp", true, ""}}, {}, false, {}},
      {"a sender not in the file",
       {{"sender", "acme corp", false, "\u201cacme corp\u201d does not appear in the file"}},
       {},
       true,
       {"sender: \u201cacme corp\u201d does not appear in the file"}},
      {"a sure model", {}, {{"sender", 0.9}, {"date", 0.5}}, false, {}},
      {"a doubtful field",
       {},
       {{"sender", 0.9}, {"date", 0.3}},
       true,
       {"date: the model is only 30% sure of \u201c2024-03-15\u201d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine::RenameProposal p = named("/nowhere/Scan 103.txt");
    p.grounding = c.grounding;
    p.confidence = c.confidence;
    const Json row = review_row(p, "1");
    EXPECT_EQ(row["look"], c.look);
    std::vector<std::string> reasons;
    for (const auto& r : row["review"]) {
      reasons.push_back(r.get<std::string>());
    }
    // Compares the whole list, so an extra, missing or reordered reason fails too.
    EXPECT_EQ(reasons, c.reasons);
    EXPECT_EQ(row.contains("confidence"), !c.confidence.empty());
  }
}

TEST(ReviewRows, WhyThisNameSaysWhatWasFoundOfEachField) {
  engine::RenameProposal p = named("/nowhere/a.txt");
  p.grounding = {
      {"date", "2024-03-15", true, ""},
      {"sender", "acme corp", false, "\u201cacme corp\u201d does not appear in the file"}};
  p.confidence = {{"sender", 0.42}};
  const Json fields = review_row(p, "1")["rationale"]["fields"];
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0]["grounded"], true);
  EXPECT_FALSE(fields[0].contains("why"));
  EXPECT_EQ(fields[1]["grounded"], false);
  EXPECT_EQ(fields[1]["why"], "\u201cacme corp\u201d does not appear in the file");
  // The score 0.42 comes out as a whole percentage, 42.
  EXPECT_EQ(fields[1]["confidence"], 42);
  EXPECT_FALSE(fields[2].contains("grounded")) << "a vocabulary word is not looked for";
  EXPECT_EQ(review_row(p, "1")["confidence"], 42);
}

TEST(ReviewRows, RowsCarryTheNaturalOrderOfTheirNames) {
  const Json a = review_row(named("/nowhere/Scan 103.txt"), "1");
  // Plain text order would put 1007 before 103, since after the shared "10" a 0 sorts before a 3;
  // the key must compare whole numbers.
  const Json b = review_row(named("/nowhere/Scan 1007.txt"), "2");
  EXPECT_EQ(a["sortKey"], util::natural_sort_key("Scan 103.txt"));
  EXPECT_LT(a["sortKey"].get<std::string>(), b["sortKey"].get<std::string>());
}

} // namespace
} // namespace quillet::shell
