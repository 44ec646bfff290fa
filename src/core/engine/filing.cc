/*
 * Files a settled list of proposals into their folders and learns the names that were edited.
 * Items are grouped by target folder, the folders are made and probed, and only then does
 * Engine::apply run once per group. Item indices are carried along with the groups, so each
 * group's results are put back in the order the items came in.
 */
#include "core/engine/filing.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <unistd.h>

#include "core/naming/correction_store.h"
#include "core/naming/name_builder.h"
#include "core/util/fs_ops.h"

namespace quillet::engine {

namespace fs = std::filesystem;

// The store is opened at the first edit that counts, so whether it exists is also the answer
// returned. An edit that changes nothing in the stem teaches nothing.
bool learn_name_edits(const std::vector<NameEdit>& edits) {
  std::optional<naming::CorrectionStore> teacher;
  for (const auto& edit : edits) {
    if (naming::stem_of(edit.settled) != naming::stem_of(edit.proposed)) {
      if (!teacher) {
        teacher.emplace();
      }
      teacher->learn(naming::stem_of(edit.proposed), naming::stem_of(edit.settled));
    }
  }
  return teacher.has_value();
}

FilingResult file_items(Engine& engine, const std::vector<FilingItem>& items,
                        const std::string& profile, const WriteProbe& write_problem) {
  FilingResult out;
  out.outcomes.assign(items.size(), ApplyOutcome::Unchanged);
  out.errors.assign(items.size(), "");
  out.rename_ids.assign(items.size(), 0);
  out.new_paths.assign(items.size(), "");

  std::vector<std::string> group_order;
  std::map<std::string, std::vector<std::size_t>> groups;
  // The folders this Rename makes, per group, parents first: an undo removes
  // them again once they are empty.
  std::map<std::string, std::vector<std::string>> made;
  // Goes backwards, children before their parents. rmdir refuses a folder that is not empty, so
  // one that holds files stays.
  auto remove_made = [&](const std::string& group) {
    const auto& folders = made[group];
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
      ::rmdir(it->c_str());
    }
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto& members = groups[items[i].folder];
    // An empty member list means the folder is new. group_order keeps folders in order of first
    // appearance, which the sorted map would lose.
    if (members.empty()) {
      group_order.push_back(items[i].folder);
    }
    members.push_back(i);
    if (!items[i].folder.empty()) {
      try {
        for (auto& folder : util::make_folders(items[i].folder)) {
          made[items[i].folder].push_back(std::move(folder));
        }
      } catch (const util::OsError& e) {
        out.refused =
            "Can't use folder " + items[i].folder + ": " + std::strerror(e.error_number());
        out.refused_folder = items[i].folder;
        return out;
      }
    }
  }
  std::set<std::string> written;
  for (const auto& item : items) {
    // An item filed in place writes to its own parent: "/a/x.pdf" with no folder adds "/a". The
    // set has each folder probed once.
    written.insert(item.folder.empty() ? fs::path(item.proposal.path).parent_path().string()
                                       : item.folder);
  }
  if (write_problem) {
    for (const auto& folder : written) {
      const std::string problem = write_problem(folder);
      if (!problem.empty()) {
        for (const auto& group : group_order) {
          remove_made(group);
        }
        out.refused = problem;
        out.refused_folder = folder;
        out.refused_permission = true;
        return out;
      }
    }
  }

  std::optional<std::int64_t> first_batch;
  std::set<std::string> named_folders;
  for (const auto& folder : group_order) {
    std::vector<RenameProposal> group;
    for (std::size_t i : groups[folder]) {
      group.push_back(items[i].proposal);
    }
    ApplyJournal journal;
    // Empty until a group has been given a batch; later groups then join that one.
    journal.joins = first_batch;
    journal.made_folders = made[folder];
    ApplyResult result;
    try {
      result =
          engine.apply(group, profile,
                       folder.empty() ? std::nullopt : std::optional<std::string>(folder), journal);
    } catch (const std::exception& e) {
      // Thrown only before any file of the group moved.
      result = {};
      // The loop below indexes both vectors by position in the group, so they need one entry per
      // file even after a throw.
      result.outcomes.assign(group.size(), ApplyOutcome::Failed);
      result.rename_ids.assign(group.size(), 0);
      for (const auto& p : group) {
        result.failed.emplace_back(p, e.what());
      }
    }
    // No batch means that nothing of the group was filed, so the folders made for it go. The first
    // group that does get a batch becomes the one to join, even if groups before it failed.
    if (!result.batch_id) {
      remove_made(folder);
    } else if (!first_batch) {
      first_batch = result.batch_id;
    }
    out.renamed += result.renamed;
    std::map<std::string, std::string> errors;
    for (const auto& [p, error] : result.failed) {
      errors.emplace(p.path, error);
    }
    const auto& members = groups[folder];
    for (std::size_t k = 0; k < members.size(); ++k) {
      // `k` is the place in the group, `i` the place in `items`: if items 0 and 2 go to the same
      // folder, k = 1 is item 2.
      const std::size_t i = members[k];
      const RenameProposal& p = group[k];
      out.outcomes[i] = result.outcomes[k];
      out.rename_ids[i] = result.rename_ids[k];
      if (result.outcomes[k] == ApplyOutcome::Failed) {
        out.errors[i] = errors[p.path];
        continue;
      }
      if (result.outcomes[k] == ApplyOutcome::Skipped) {
        continue;
      }
      const std::string base = folder.empty() ? fs::path(p.path).parent_path().string() : folder;
      out.new_paths[i] = (fs::path(base) / *p.new_name).string();
      // insert().second is true only the first time, so a folder is listed once however many files
      // it receives.
      if (!folder.empty() && named_folders.insert(folder).second) {
        out.folders_named.push_back(folder);
      }
    }
  }
  return out;
}

} // namespace quillet::engine
