#pragma once
// Finishing a built name as the user wants it: the corrections learned from
// their edits, then their rename rules. A plan finishes each name before
// making it unique, so what it proposes is what the review shows and apply
// renames to.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/naming/correction_store.h"
#include "core/naming/rename_rules.h"

namespace quillet::naming {

// A finished stem and what changed it, each list in the order it fired.
struct FinishedName {
  std::string stem;
  std::vector<CorrectionEdit> learned;
  std::vector<AppliedRule> ruled;
};

// Applies the corrections in force in `corrections` (none when null) to a
// built `stem`, then `rules` (a JSON list, as apply_rules reads it). A stem
// nothing fires on comes back as it was. Pure apart from reading the store;
// never fails.
FinishedName finish_name(const std::string& stem, const CorrectionStore* corrections,
                         const nlohmann::json& rules);

} // namespace quillet::naming
