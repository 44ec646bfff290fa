#pragma once
// User rename rules, applied to every proposed name stem.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillet::naming {

extern const std::vector<std::string> ACTIONS; // prepend, append, replace, upper, lower

// A rule that changed a stem, with its members as read.
struct AppliedRule {
  std::string contains;
  std::string action;
  std::string value;
  nlohmann::json to_json() const;
};

// Applies `rules` (a JSON list of {contains, action, value}) in order to
// `stem`, then makes the result path-safe: no slash, backslash or control
// character, no leading full stop, no surrounding white space. Malformed
// rules are skipped. Pure; never fails.
std::pair<std::string, std::vector<AppliedRule>> apply_rules(const std::string& stem,
                                                             const nlohmann::json& rules);

// Deletes path-unsafe characters, leading full stops and surrounding white
// space until none is left, so no rule can make a hidden file or a path.
std::string make_path_safe(const std::string& stem);

} // namespace quillet::naming
