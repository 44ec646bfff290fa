/*
 * Turns a name stem into its final form by running the user's JSON rules over it one after
 * another, then stripping what a path may not hold. Each rule sees the text left by the rules
 * before it, so their order matters. The path step comes last, because a rule's value may itself
 * bring in slashes or leading dots. The rules that changed the text are returned beside it.
 */
#include "core/naming/rename_rules.h"

#include <algorithm>

#include "core/util/unicode.h"

namespace quillet::naming {

using nlohmann::json;

// Entries are lower case because apply_rules lower-cases an action before looking it up. A word
// added here without a branch there would be accepted but change nothing.
const std::vector<std::string> ACTIONS = {"prepend", "append", "replace", "upper", "lower"};

json AppliedRule::to_json() const {
  return {{"contains", contains}, {"action", action}, {"value", value}};
}

namespace {

// Missing and null members read as empty text. Other non-strings become their JSON text, so a
// value of 7 appends "7".
std::string member_text(const json& rule, const char* key) {
  auto it = rule.find(key);
  if (it == rule.end() || it->is_null()) {
    return {};
  }
  if (it->is_string()) {
    return it->get<std::string>();
  }
  return it->dump();
}

// Replaces every case-insensitive occurrence of `needle` by `replacement`,
// inserted literally.
std::string replace_insensitive(const std::string& text, const std::string& needle,
                                const std::string& replacement) {
  std::string escaped;
  // \Q…\E quotes the needle; a literal "\E" inside it is split out.
  escaped = "\\Q";
  for (std::size_t i = 0; i < needle.size(); ++i) {
    if (needle.compare(i, 2, "\\E") == 0) {
      escaped += "\\E\\\\E\\Q";
      ++i;
    } else {
      escaped.push_back(needle[i]);
    }
  }
  escaped += "\\E";
  util::Regex re(escaped, util::Regex::Case::Insensitive);
  std::string out;
  std::size_t pos = 0;
  // For text "Foo-foo", needle "foo" and replacement "x", the matches 0-3 and 4-7 give "x-x".
  for (const auto& m : re.find_all(text)) {
    if (m.end == m.begin) {
      continue;
    }
    out.append(text, pos, m.begin - pos);
    out += replacement;
    pos = m.end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

} // namespace

std::string make_path_safe(const std::string& stem) {
  std::string current = stem;
  // One pass is not enough: ". .a" loses its first dot, then the space, which leaves ".a" for the
  // next pass. Passes only delete, so the loop ends.
  for (;;) {
    std::string next;
    for (char c : current) {
      auto u = static_cast<unsigned char>(c);
      if (c == '/' || c == '\\' || u < 0x20) {
        continue;
      }
      next.push_back(c);
    }
    std::size_t dots = next.find_first_not_of('.');
    next = dots == std::string::npos ? std::string() : next.substr(dots);
    next = util::trim(next);
    if (next == current) {
      return next;
    }
    current = std::move(next);
  }
}

std::pair<std::string, std::vector<AppliedRule>> apply_rules(const std::string& stem,
                                                             const json& rules) {
  std::string current = util::sanitize_utf8(stem);
  std::vector<AppliedRule> applied;
  if (rules.is_array()) {
    for (const auto& rule : rules) {
      if (!rule.is_object()) {
        continue;
      }
      std::string action_as_read = member_text(rule, "action");
      std::string action = util::to_lower(action_as_read);
      if (std::find(ACTIONS.begin(), ACTIONS.end(), action) == ACTIONS.end()) {
        continue;
      }
      std::string contains = util::sanitize_utf8(member_text(rule, "contains"));
      std::string value = util::sanitize_utf8(member_text(rule, "value"));
      // An empty contains lets the rule run on every stem, though replace then leaves the text as
      // it is.
      if (!contains.empty() &&
          util::to_lower(current).find(util::to_lower(contains)) == std::string::npos) {
        continue;
      }
      std::string next = current;
      if (action == "prepend") {
        next = value + current;
      } else if (action == "append") {
        next = current + value;
      } else if (action == "replace") {
        if (!contains.empty()) {
          next = replace_insensitive(current, contains, value);
        }
      } else if (action == "upper") {
        next = util::to_upper(current);
      } else if (action == "lower") {
        next = util::to_lower(current);
      }
      // A rule without effect is not recorded.
      if (next != current) {
        applied.push_back({contains, action_as_read, value});
        current = std::move(next);
      }
    }
  }
  return {make_path_safe(current), std::move(applied)};
}

} // namespace quillet::naming
