// Apply and undo. An apply first refuses what must not move (an unsafe
// name, one the target's file system cannot hold, a file changed since its
// analysis), so a refused file keeps its name and the renames that would have
// freed it are planned without it. The rest are put in an order in which no
// file takes a name another file of the batch still has (order_moves): a move
// whose target is another moving file's current name waits until that file
// has left, so a chain of names runs from its free end; moves with no such
// wait go in input order. What is left when nothing can move stands in cycles
// (a swap is the shortest): one file of each cycle hops aside to a hidden
// temporary name in its folder, which frees its name for the next, and takes
// its own target last. Every step, a hop aside too, is journaled before the
// file moves; no stop is heeded while a file is parked, and a parked file
// that cannot take its target goes back to its old name.

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/app_dir.h"
#include "core/engine/engine.h"
#include "core/engine/engine_detail.h"
#include "core/extract/extensions.h"
#include "core/naming/fs_names.h"
#include "core/naming/name_builder.h"
#include "core/util/cancel.h"
#include "core/util/file_systems.h"
#include "core/util/fs_ops.h"
#include "core/util/unicode.h"

namespace quillet::engine {

namespace fs = std::filesystem;
using detail::file_name;
using detail::log;
using detail::parent_of;

namespace {

// The extension as written (case kept), or "".
std::string extension_as_written(const std::string& name) {
  std::string ext = extract::file_extension(name);
  return ext.empty() ? std::string() : name.substr(name.size() - ext.size());
}

// One file of an apply and where it goes.
struct Move {
  std::size_t proposal;
  std::string from;
  std::string to;
};

// One rename on disk: a move's own, or its hop aside to a temporary name
// (`parks`) when it stands in a cycle of names.
struct Step {
  std::size_t move;
  std::string from;
  std::string to;
  bool parks = false;
};

// A name in `folder` for a file set aside while a cycle of names turns:
// hidden, and free when chosen.
std::string parking_path(const std::string& folder) {
  static std::atomic<unsigned> counter{0};
  for (;;) {
    const std::string path =
        (fs::path(folder) / (journal::SET_ASIDE_PREFIX + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1))))
            .string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return path;
    }
  }
}

// The renames that carry out `moves` without one file taking a name another
// still has: a move waits for the file at its target to leave first (a
// chain), and one file of each cycle (a swap) hops aside to a temporary
// name, which frees its name for the next, and takes its own target last.
std::vector<Step> order_moves(const std::vector<Move>& moves) {
  std::map<std::string, std::size_t> by_source;
  for (std::size_t m = 0; m < moves.size(); ++m) {
    by_source.emplace(fs::path(moves[m].from).lexically_normal().string(), m);
  }
  // blocker[m]: the move of the file now at m's target; waiting[b]: the
  // moves blocked by b.
  std::vector<std::optional<std::size_t>> blocker(moves.size());
  std::vector<std::vector<std::size_t>> waiting(moves.size());
  for (std::size_t m = 0; m < moves.size(); ++m) {
    auto it = by_source.find(fs::path(moves[m].to).lexically_normal().string());
    if (it != by_source.end() && it->second != m) {
      blocker[m] = it->second;
      waiting[it->second].push_back(m);
    }
  }
  std::vector<Step> steps;
  std::vector<bool> done(moves.size(), false);
  std::vector<std::string> from(moves.size());
  for (std::size_t m = 0; m < moves.size(); ++m) {
    from[m] = moves[m].from;
  }
  std::vector<std::size_t> ready;
  // Released in input order, so that a batch without chains keeps its order.
  for (std::size_t m = moves.size(); m-- > 0;) {
    if (!blocker[m]) {
      ready.push_back(m);
    }
  }
  std::size_t left = moves.size();
  std::size_t scan = 0; // every move before it is done
  while (left > 0) {
    while (!ready.empty()) {
      const std::size_t m = ready.back();
      ready.pop_back();
      steps.push_back({m, from[m], moves[m].to});
      done[m] = true;
      --left;
      for (auto w = waiting[m].rbegin(); w != waiting[m].rend(); ++w) {
        if (!done[*w]) {
          ready.push_back(*w);
        }
      }
    }
    if (left == 0) {
      break;
    }
    // What is left waits in cycles: follow the waits from a move left until
    // one repeats, and set that one aside.
    while (done[scan]) {
      ++scan;
    }
    std::vector<bool> seen(moves.size(), false);
    std::size_t m = scan;
    while (!seen[m]) {
      seen[m] = true;
      m = *blocker[m];
    }
    const std::string aside = parking_path(parent_of(from[m]));
    steps.push_back({m, from[m], aside, true});
    from[m] = aside;
    for (auto w = waiting[m].rbegin(); w != waiting[m].rend(); ++w) {
      if (!done[*w]) {
        ready.push_back(*w);
      }
    }
    waiting[m].clear();
  }
  return steps;
}

} // namespace

ApplyResult Engine::apply(std::vector<RenameProposal>& proposals, const std::string& profile_name,
                          const std::optional<std::string>& dest_dir, const ApplyJournal& journal) {
  ApplyResult result;
  result.outcomes.assign(proposals.size(), ApplyOutcome::Unchanged);
  result.rename_ids.assign(proposals.size(), 0);
  std::optional<std::string> dest;
  if (dest_dir) {
    dest = config::expand_home(*dest_dir);
  }
  std::vector<std::size_t> selected;
  for (std::size_t i = 0; i < proposals.size(); ++i) {
    const RenameProposal& p = proposals[i];
    if (!p.ok() || !p.approved) {
      continue;
    }
    if (dest) {
      if (fs::path(parent_of(p.path)) == fs::path(*dest) && file_name(p.path) == *p.new_name) {
        continue;
      }
    } else if (*p.new_name == file_name(p.path)) {
      continue;
    }
    selected.push_back(i);
  }
  if (selected.empty()) {
    return result;
  }
  naming::TakenNames taken;
  if (dest) {
    std::error_code ec;
    fs::create_directories(*dest, ec);
    if (ec) {
      throw util::OsError(ec.value(), *dest);
    }
    fs::directory_iterator it(*dest, ec);
    if (ec) {
      throw util::OsError(ec.value(), *dest);
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) {
        throw util::OsError(ec.value(), *dest);
      }
      taken.insert(util::to_lower(it->path().filename().string()));
    }
  }
  auto fail = [&](std::size_t i, const std::string& error) {
    result.outcomes[i] = ApplyOutcome::Failed;
    result.failed.emplace_back(proposals[i], error);
  };

  util::FolderFileSystems file_systems;
  // Refused before anything moves, so that a refused file keeps its name
  // and the renames that would have freed it are planned without it.
  std::vector<std::size_t> attempted;
  for (std::size_t i : selected) {
    const RenameProposal& p = proposals[i];
    // The page sends names the user may have typed; anything but one plain
    // path component would land the file elsewhere, hide it or be cut short.
    if (auto reason = naming::unsafe_name_reason(*p.new_name)) {
      fail(i, "refusing unsafe name: " + *reason);
      continue;
    }
    // A name the destination's file system would refuse fails here, with
    // words that say why, rather than at the rename.
    if (auto problem = naming::name_problem_on(
            file_systems.family(dest ? *dest : parent_of(p.path)), *p.new_name)) {
      fail(i, *problem);
      continue;
    }
    // A different file saved under the analysed name since must not take
    // the old analysis's name; a missing one fails below with the
    // system's own words.
    if (p.analysed) {
      const auto now = util::file_stamp(p.path);
      if (now && *now != *p.analysed) {
        fail(i, CHANGED_SINCE_ANALYSIS);
        continue;
      }
    }
    attempted.push_back(i);
  }
  // A file of the output folder that moves in this apply frees its name for
  // another one of the batch (a swap or a chain of names).
  if (dest) {
    for (std::size_t i : attempted) {
      if (fs::path(parent_of(proposals[i].path)) == fs::path(*dest)) {
        taken.erase(util::to_lower(file_name(proposals[i].path)));
      }
    }
  }
  std::vector<Move> moves;
  for (std::size_t i : attempted) {
    RenameProposal& p = proposals[i];
    std::string target;
    if (dest) {
      const std::string ext = extension_as_written(*p.new_name);
      const std::string stem = p.new_name->substr(0, p.new_name->size() - ext.size());
      p.new_name = naming::unique_name(stem, ext, taken);
      target = (fs::path(*dest) / *p.new_name).string();
    } else {
      target = (fs::path(parent_of(p.path)) / *p.new_name).string();
    }
    moves.push_back({i, p.path, target});
  }
  const std::vector<Step> steps = order_moves(moves);

  // A file parked under a temporary name to break a cycle of names is not
  // left there: no stop is heeded until it has its new name.
  struct Parked {
    std::int64_t row;   // the journal row of its hop aside
    std::string aside;  // where it waits
    std::string home;   // the name it had
    std::string target; // the name it is to take
  };
  std::map<std::size_t, Parked> parking; // by move
  std::size_t at = 0;
  try {
    for (; at < steps.size(); ++at) {
      const Step& step = steps[at];
      const std::size_t i = moves[step.move].proposal;
      // Stopping (the window closing, Ctrl-C in quillet-cli) ends an apply
      // between files: the file in hand is renamed and journaled, no other
      // starts.
      if (parking.empty() && util::cancel_requested()) {
        log()->info("apply stopped after {} rename(s)", result.renamed);
        break;
      }
      if (result.outcomes[i] == ApplyOutcome::Failed) {
        continue; // its hop aside failed
      }
      RenameProposal& p = proposals[i];
      // A batch is only opened for a file that is attempted.
      if (!result.batch_id) {
        result.batch_id = history_->start_batch(parent_of(proposals[selected[0]].path),
                                                profile_name, journal.joins, journal.made_folders);
        log()->info("applying batch #{}: {} rename(s){}", *result.batch_id, attempted.size(),
                    dest ? " \u2192 " + *dest : std::string());
      }
      // Journaled before the file moves, so a crash can never leave a
      // renamed file the journal does not know; so is the hidden copy of a
      // move across devices, before anything is written to it.
      const std::int64_t rename_id = history_->begin_rename(*result.batch_id, step.from, step.to);
      try {
        naming::safe_rename(step.from, step.to, [&](const fs::path& temporary) {
          history_->note_temporary(rename_id, temporary.string());
        });
      } catch (const std::exception& e) {
        history_->abandon_rename(rename_id);
        if (step.parks) {
          fail(i, e.what());
          continue;
        }
        if (auto row = parking.find(step.move); row != parking.end()) {
          // Its name could not be taken after all: back to the one it had.
          const std::int64_t hop = row->second.row;
          parking.erase(row);
          if (auto [back, problem] = history_->undo_rename(hop); !back) {
            log()->warn("apply: {} stays at {}: {}", p.path, step.from, problem.value_or(""));
          }
        }
        fail(i, e.what());
        continue;
      }
      if (step.parks) {
        std::string target = moves[step.move].to;
        parking[step.move] = {rename_id, step.to, step.from, std::move(target)};
        history_->finish_rename(rename_id, step.from, step.to);
        continue;
      }
      parking.erase(step.move);
      // From here the file has its new name, whatever the journal says next.
      result.outcomes[i] = ApplyOutcome::Renamed;
      result.rename_ids[i] = rename_id;
      ++result.renamed;
      history_->finish_rename(rename_id, step.from, step.to);
    }
  } catch (const std::exception& e) {
    // The journal failed: no further file may move without it. The file in
    // hand keeps what already happened to it (a rename whose journal row
    // could not be finished is settled from the disk when History is next
    // opened); the rest are reported with the error.
    log()->warn("apply ended after {} rename(s): {}", result.renamed, e.what());
    for (; at < steps.size(); ++at) {
      const std::size_t i = moves[steps[at].move].proposal;
      if (result.outcomes[i] == ApplyOutcome::Unchanged) {
        fail(i, e.what());
      }
    }
    // A file set aside is not left hidden: back to its name through the
    // journal if it still answers, else on disk alone, else (the cycle
    // having taken its name) on to its target, which the cycle freed.
    for (const auto& [move, parked] : parking) {
      bool back = false;
      try {
        back = history_->undo_rename(parked.row).first;
      } catch (const std::exception& e) {
        log()->warn("apply: {} cannot be put back through the journal: {}", parked.home, e.what());
      }
      for (const std::string* to : {&parked.home, &parked.target}) {
        if (back) {
          break;
        }
        try {
          naming::safe_rename(parked.aside, *to);
          back = true;
          log()->warn("apply: {} was set aside and is now {}, not journaled", parked.home, *to);
        } catch (const std::exception&) {
          continue; // that name is taken: the next one
        }
        if (to == &parked.target) {
          // It has its new name after all: say so, not that it failed.
          const std::size_t i = moves[move].proposal;
          result.outcomes[i] = ApplyOutcome::Renamed;
          ++result.renamed;
          std::erase_if(result.failed,
                        [&](const auto& f) { return f.first.path == proposals[i].path; });
        }
      }
      if (!back) {
        log()->warn("apply: {} stays set aside at {}", parked.home, parked.aside);
      }
    }
  }
  for (; at < steps.size(); ++at) {
    const std::size_t i = moves[steps[at].move].proposal;
    if (result.outcomes[i] == ApplyOutcome::Unchanged) {
      result.outcomes[i] = ApplyOutcome::Skipped;
    }
  }
  if (result.batch_id && result.renamed == 0) {
    // Every attempt failed: nothing to undo, so nothing for History to list.
    // A journal that failed may fail here too; the outcomes stand.
    try {
      history_->discard_empty_batch(*result.batch_id);
    } catch (const std::exception& e) {
      log()->warn("apply: the empty batch #{} stays: {}", *result.batch_id, e.what());
    }
    result.batch_id.reset();
  }
  return result;
}

journal::UndoOutcome Engine::undo_last() {
  const auto batches = history_->latest_undoable_apply();
  if (batches.empty()) {
    return {0, {"nothing to undo"}};
  }
  return history_->undo_batches(batches);
}

} // namespace quillet::engine
