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

// True for a proposal that failed because its file holds nothing to name it
// by (no bytes, or a text of only white space): such a file is skipped, and
// its row says so, instead of reporting a failure. Reads the file's size.
bool skipped_as_empty(const engine::RenameProposal& proposal);

// What the date in a new name is, for RenameProposal::date_from's words;
// "" for an unknown one.
std::string date_origin_text(const std::string& date_from);

// The words of a skipped empty file's row: (headline, detail).
inline constexpr const char* EMPTY_FILE_HEAD = "Skipped \u2014 the file is empty";
inline constexpr const char* EMPTY_FILE_DETAIL = "There is nothing in it to name it by.";

// The review row of `proposal` under `id`. A correction or rule that fires
// changes the proposal's new name. A failed row carries "skipped": true when
// skipped_as_empty or never analysed (then "neverAnalysed": the pattern). Pure apart from that;
// never fails.
Json review_row(engine::RenameProposal& proposal, const std::string& id, const RowContext& ctx);

// Groups of row ids whose files are byte-identical, largest group first.
// Only files sharing a size are read, in pieces; unreadable files are left out.
std::vector<std::vector<std::string>>
duplicate_groups(const std::vector<std::pair<std::string, std::string>>& id_and_path);

} // namespace quillet::shell
