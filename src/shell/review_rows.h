#pragma once
// Review rows: the map the Rename page shows for one proposal, after the
// user's learned corrections and standing rules, with the evidence behind the
// name; and the finder of byte-identical files among the rows.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/engine.h"
#include "core/naming/correction_store.h"

namespace quillet::shell {

using Json = nlohmann::ordered_json;

// What a row build reads besides the proposal. The store is the one the run
// uses; it is never replaced under a reader.
struct RowContext {
  const naming::CorrectionStore* corrections = nullptr; // null: no corrections
  bool learn_corrections = true;
  nlohmann::json name_rules = nlohmann::json::array();
  std::shared_ptr<const void> keep_alive; // holds what `corrections` points into
};

// The review row of `proposal` under `id`. A correction or rule that fires
// changes the proposal's new name. Pure apart from that; never fails.
Json review_row(engine::RenameProposal& proposal, const std::string& id, const RowContext& ctx);

// Groups of row ids whose files are byte-identical, largest group first.
// Only files sharing a size are read, in pieces; unreadable files are left out.
std::vector<std::vector<std::string>>
duplicate_groups(const std::vector<std::pair<std::string, std::string>>& id_and_path);

} // namespace quillet::shell
