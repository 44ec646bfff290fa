#include "core/naming/finish_name.h"

namespace quillet::naming {

FinishedName finish_name(const std::string& stem, const CorrectionStore* corrections,
                         const nlohmann::json& rules) {
  FinishedName out{stem, {}, {}};
  if (corrections) {
    auto [corrected, edits] = corrections->suggest(out.stem);
    if (!edits.empty()) {
      out.stem = std::move(corrected);
      out.learned = std::move(edits);
    }
  }
  // The rules see the corrected stem: a rule written for the words the user
  // settled on fires on names the model still words the old way.
  if (rules.is_array() && !rules.empty()) {
    auto [ruled, fired] = apply_rules(out.stem, rules);
    if (!fired.empty()) {
      out.stem = std::move(ruled);
      out.ruled = std::move(fired);
    }
  }
  return out;
}

} // namespace quillet::naming
