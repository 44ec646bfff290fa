/*
 * Picks the folder a file is sorted into from its extracted fields. category_for takes the first
 * field that holds a usable value, looks it up among the known plurals, and otherwise cleans and
 * title-cases the value itself. Only when no field yields a name does the payload kind decide.
 */
#include "core/naming/category_folders.h"

#include <map>
#include <vector>

#include "core/util/unicode.h"

namespace quillet::naming {

namespace {

// The order is the priority: a usable doctype wins over category, and so on.
const std::vector<std::string> CATEGORY_FIELDS = {"doctype", "category", "type", "garment", "kind"};

// Keys must be lower case, because category_for looks them up with the lowered value.
const std::map<std::string, std::string>& plural_folders() {
  static const std::map<std::string, std::string> table = {
      {"invoice", "Invoices"},   {"receipt", "Receipts"}, {"statement", "Statements"},
      {"contract", "Contracts"}, {"report", "Reports"},   {"resume", "Resumes"},
      {"letter", "Letters"},     {"form", "Forms"},       {"screenshot", "Screenshots"},
      {"photo", "Photos"},       {"chart", "Charts"},     {"logo", "Logos"},
      {"diagram", "Diagrams"},   {"shirt", "Shirts"},     {"jacket", "Jackets"},
      {"dress", "Dresses"},      {"shoe", "Shoes"},       {"bag", "Bags"},
      {"hat", "Hats"},
  };
  return table;
}

bool ascii_folder_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '_' || c == '-';
}

bool ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string trim_spaces(const std::string& text) {
  std::size_t b = text.find_first_not_of(' ');
  if (b == std::string::npos) {
    return {};
  }
  return text.substr(b, text.find_last_not_of(' ') - b + 1);
}

// Runs of unsafe characters become one space, then trim and collapse spaces.
std::string clean_folder_name(const std::string& value) {
  std::string out;
  for (char c : value) {
    char keep = ascii_folder_char(c) ? c : ' ';
    if (keep == ' ' && !out.empty() && out.back() == ' ') {
      continue;
    }
    out.push_back(keep);
  }
  return trim_spaces(out);
}

// Any non-letter starts a new word: "tax-form 2ND" becomes "Tax-Form 2Nd".
std::string title_case(const std::string& text) {
  std::string out = text;
  bool after_letter = false;
  for (char& c : out) {
    if (ascii_letter(c)) {
      c = after_letter ? static_cast<char>(std::tolower(c)) : static_cast<char>(std::toupper(c));
      after_letter = true;
    } else {
      after_letter = false;
    }
  }
  return out;
}

} // namespace

std::string category_for(const Fields& fields, const std::string& kind) {
  for (const auto& key : CATEGORY_FIELDS) {
    std::string value = util::trim(field_value(fields, key));
    std::string lowered = util::to_lower(value);
    if (value.empty() || lowered == UNKNOWN) {
      continue;
    }
    if (auto it = plural_folders().find(lowered); it != plural_folders().end()) {
      return it->second;
    }
    std::string cleaned = clean_folder_name(value);
    // Cutting at 40 bytes can't split a character, as the cleaned name is pure ASCII.
    if (!cleaned.empty()) {
      // Trimmed again after the cut, so no folder name ends in a space.
      return title_case(trim_spaces(cleaned.substr(0, 40)));
    }
  }
  if (kind == "image") {
    return "Images";
  }
  if (kind == "document" || kind == "text") {
    return "Documents";
  }
  return "Other";
}

} // namespace quillet::naming
