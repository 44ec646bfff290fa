/*
 * Runs tables of cases through two naming steps: applying a JSON list of rename rules to a file
 * stem, and choosing a category folder from a document's fields. Each rule row compares the final
 * stem and also the actions reported as applied, since a rule can be skipped without any error.
 * Each folder row compares the folder name alone. The row's name goes into the trace, so a failure
 * inside the loop shows which row it came from.
 */
#include "core/naming/rename_rules.h"

#include <gtest/gtest.h>

#include "core/naming/category_folders.h"

namespace quillet::naming {
namespace {

using nlohmann::json;

// Builds a well-formed rule. Rows that need a malformed entry put a bare string or number in the
// array instead.
json rule(const std::string& contains, const std::string& action, const std::string& value) {
  return {{"contains", contains}, {"action", action}, {"value", value}};
}

TEST(RenameRules, Table) {
  struct Case {
    const char* name;
    std::string stem;
    json rules;
    std::string expected;
    // Spelled as the rule wrote them and in the order applied; a rule that was skipped or did not
    // match leaves no entry.
    std::vector<std::string> reported_actions;
  };
  // Rules chain: "abc" becomes "abc-xyz", and only then can "XYZ" match, ignoring case, to give
  // "abc-q". Cleaning follows the rules, so "../x/" put before "name" ends as "xname", without
  // separators or leading dots.
  const std::vector<Case> cases = {
      {"prepend when the name contains the text",
       "walmart_receipt_2024",
       json::array({rule("walmart", "prepend", "GROCERY-")}),
       "GROCERY-walmart_receipt_2024",
       {"prepend"}},
      {"empty contains always fires",
       "walmart_receipt_2024",
       json::array({rule("", "upper", "")}),
       "WALMART_RECEIPT_2024",
       {"upper"}},
      {"replace is case-insensitive",
       "img_1234_beach",
       json::array({rule("IMG", "replace", "")}),
       "_1234_beach",
       {"replace"}},
      {"replace inserts backslashes literally, safety deletes them",
       "scan",
       json::array({rule("scan", "replace", "a\\b\\$1")}),
       "ab$1",
       {"replace"}},
      {"action read case-insensitively and reported as read",
       "name",
       json::array({rule("", "Prepend", "x-")}),
       "x-name",
       {"Prepend"}},
      {"unknown action, non-record and empty-contains replace are skipped",
       "name",
       json::array({rule("", "delete", "x"), "junk", 3, rule("", "replace", "y")}),
       "name",
       {}},
      {"prepending a path gives no traversal",
       "name",
       json::array({rule("", "prepend", "../x/")}),
       "xname",
       {"prepend"}},
      {"non-matching contains is not reported",
       "name",
       json::array({rule("zzz", "append", "-1"), rule("", "append", "-2")}),
       "name-2",
       {"append"}},
      {"each rule sees the previous output",
       "abc",
       json::array({rule("", "append", "-xyz"), rule("XYZ", "replace", "q")}),
       "abc-q",
       {"append", "replace"}},
      {"a space before a dot cannot make a hidden file",
       "name",
       json::array({rule("", "prepend", " .")}),
       "name",
       {"prepend"}},
      {"dots, spaces and control characters repeat until none lead",
       "name",
       json::array({rule("", "prepend", ". \t. .")}),
       "name",
       {"prepend"}},
      {"unicode full mapping for upper",
       "stra\u00dfe",
       json::array({rule("", "upper", "")}),
       "STRASSE",
       {"upper"}},
      {"unicode white space is trimmed",
       "name",
       json::array({rule("", "append", "\u3000")}),
       "name",
       {"append"}},
      {"absent list", "name", json(), "name", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [stem, applied] = apply_rules(c.stem, c.rules);
    EXPECT_EQ(stem, c.expected);
    std::vector<std::string> actions;
    for (const auto& a : applied) {
      actions.push_back(a.action);
    }
    EXPECT_EQ(actions, c.reported_actions);
  }
}

TEST(RenameRules, ReportedRuleCarriesItsMembers) {
  // "WAL" matches "walmart" whatever the case, yet the report must return the members as written,
  // not in a folded form.
  auto [stem, applied] = apply_rules("walmart", json::array({rule("WAL", "Append", "-x")}));
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].to_json(),
            (json{{"contains", "WAL"}, {"action", "Append"}, {"value", "-x"}}));
}

TEST(CategoryFolders, Table) {
  struct Case {
    const char* name;
    Fields fields;
    // The fallback when no field gives a usable name: "image" leads to Images, "text" to Documents
    // and an empty kind to Other.
    std::string kind;
    std::string expected;
  };
  // In the last row 39 letters and a space fill the 40 characters, so the cut ends on the space;
  // trimming it leaves 39 letters, the first in upper case.
  const std::vector<Case> cases = {
      {"plural table", {{"doctype", "invoice"}}, "", "Invoices"},
      {"plural table ignores case", {{"doctype", " Invoice "}}, "", "Invoices"},
      {"unknown value title-cased", {{"category", "hoodie"}}, "", "Hoodie"},
      {"punctuation cleaned", {{"doctype", "bank statement!!"}}, "", "Bank Statement"},
      {"letter after a digit is upper case", {{"doctype", "3d render"}}, "", "3D Render"},
      {"path traversal cleaned", {{"type", "../../etc"}}, "", "Etc"},
      {"unknown falls to the image folder", {{"doctype", "unknown"}}, "image", "Images"},
      {"text kind", {{"doctype", "UNKNOWN"}}, "text", "Documents"},
      {"empty kind", {{"doctype", "unknown"}}, "", "Other"},
      {"non-ASCII only falls through", {{"doctype", "发票"}}, "text", "Documents"},
      {"later field used when the first is unusable",
       {{"doctype", "..."}, {"kind", "tools"}},
       "",
       "Tools"},
      {"cut at 40 leaves no trailing space",
       {{"doctype", std::string(39, 'a') + " bbbb"}},
       "",
       "A" + std::string(38, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(category_for(c.fields, c.kind), c.expected);
  }
}

} // namespace
} // namespace quillet::naming
