#pragma once
// One Rename of many files, as the user settled them: grouped by the folder
// each goes to (in place, an output folder, or category folders), the folders
// made, each group applied as a batch that joins the first, the names the
// user edited learnt as corrections. The Rename page, quillet-cli and the
// tests file through it; they keep their own words.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/engine.h"

namespace quillet::engine {

// One file to rename: its proposal with the name the user settled on, and the
// folder it goes to ("" in place).
struct FilingItem {
  RenameProposal proposal;
  std::string folder;
};

// A name the user settled on in place of the one proposed.
struct NameEdit {
  std::string proposed;
  std::string settled;
};

// What came of each item, in the order given.
struct FilingResult {
  // Set when nothing was renamed because a folder cannot be used: the
  // problem's words and the folder they are about.
  std::optional<std::string> refused;
  std::string refused_folder;
  bool refused_permission = false; // the refusal is the write probe's
  int renamed = 0;
  std::vector<ApplyOutcome> outcomes;
  std::vector<std::string> errors;        // per item: the failure's words, else ""
  std::vector<std::int64_t> rename_ids;   // per item: its journal row, else 0
  std::vector<std::string> new_paths;     // per item: where it is now (Renamed/Unchanged)
  std::vector<std::string> folders_named; // the output folders that received files
};

// Why a folder cannot be written to, in words; "" when it can.
using WriteProbe = std::function<std::string(const std::string& folder)>;

// Learns the edits whose stems differ as corrections; true when one was.
// Called before anything is filed: an edit is learnt even when the Rename is
// then refused.
bool learn_name_edits(const std::vector<NameEdit>& edits);

// Makes the folders `items` go to (refused, before any file moves, when one
// cannot be made or `write_problem` finds one unwritable), applies each
// folder's files as one batch joined to the first, and removes the folders a
// group left empty. Never throws for a file's failure; those are in the result.
FilingResult file_items(Engine& engine, const std::vector<FilingItem>& items,
                        const std::string& profile, const WriteProbe& write_problem);

} // namespace quillet::engine
