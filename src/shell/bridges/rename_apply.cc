// The Rename bridge's apply half: renaming the reviewed rows in place, into
// an output folder or into category folders; the write test; undo and the
// file actions of the review list.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/app_dir.h"
#include "core/engine/filing.h"
#include "core/naming/category_folders.h"
#include "core/naming/name_builder.h"
#include "core/util/fs_ops.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "core/util/unicode.h"
#include "shell/bridges/rename_api.h"
#include "shell/bridges/trash_file.h"
#include "shell/page/platform_words.h"
#include "shell/page/text_helpers.h"

namespace quillet::shell {

namespace fs = std::filesystem;

namespace {

auto log() {
  return util::logger("rename");
}

// The search resumes after the inserted value, so a value that itself contains the key is not
// expanded again and the loop ends. The key must not be empty.
std::string replace_all(std::string text, const std::string& key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// An account name from the user database, "uid N" when there is none.
std::string account_name(uid_t uid) {
  // sysconf answers -1 when the system sets no limit; 16384 bytes are used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  // For an unknown uid getpwuid_r can return 0 and leave found null, so both are tested. The name
  // lies in the local buffer and is copied into the returned string before that buffer goes.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

} // namespace

// Explains a refused write that folder_write_problem met. The cases go from least to most known:
// the folder can't even be examined, another account owns it, or this account owns it and the mode
// bits are the likely cause. The effective uid is compared because that is the one file creation
// is checked against.
std::string RenameApi::permission_diagnosis(const std::string& folder) {
  const std::string name = util::last_component(folder);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return replace_all(platform_words::SYSTEM_REFUSED, "{name}", name);
  }
  if (st.st_uid != ::geteuid()) {
    std::string text = replace_all(platform_words::FOREIGN_OWNER, "{name}", name);
    text = replace_all(text, "{owner}", account_name(st.st_uid));
    return replace_all(text, "{me}", account_name(::geteuid()));
  }
  char mode[8];
  // The mask leaves at most three octal digits, so a folder set to r-xr-xr-x reads "555" and fits
  // the buffer easily.
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 0777));
  return "You own " + name + " but its permissions (" + mode +
         ") don't allow writing, so nothing can be renamed there. Nothing was renamed.";
}

// Returns an empty string when the folder can be written to, otherwise a sentence ready to show.
// apply hands this to the engine as its folder check, so the wording here becomes the refusal the
// page gets.
std::string RenameApi::folder_write_problem(const std::string& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    return "That folder no longer exists: " + folder;
  }
  if (!fs::is_directory(folder, ec)) {
    return "Not a folder: " + folder;
  }
  // A real file, because only a real write gives the answer the rename will get.
  const fs::path probe = fs::path(folder) / (".quillet-write-test-" + std::to_string(::getpid()));
  // O_EXCL and O_NOFOLLOW together make sure that nothing already standing at this name, a link
  // included, is opened or emptied. The process id keeps two running copies off each other's
  // probe.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno != EEXIST) {
    // Saved at once, because the calls made while building the message may overwrite errno.
    const int err = errno;
    if (err == EACCES || err == EPERM) {
      return permission_diagnosis(folder);
    }
    if (err == EROFS) {
      return util::last_component(folder) +
             " is on a read-only volume, so nothing can be renamed there.";
    }
    if (err == ENOSPC || err == EDQUOT) {
      return "That disk is full \u2014 free up some space and try again.";
    }
    return "Can't write to " + util::last_component(folder) + ": " + std::strerror(err);
  }
  // Only a file this call created is removed. With EEXIST there is no descriptor, and the file
  // found there is left alone.
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
  }
  return {};
}

// Writes tags to the reviewed files and leaves their names as they are. ids, group, before and the
// result's outcomes and rename_ids all run in the same order, so one index k addresses a row in
// each of them; dropping or reordering an entry in just one would credit a result to the wrong
// file.
Json RenameApi::apply_tags(const std::vector<ApplyRow>& rows, const std::string& profile) {
  restore_reverted();
  std::vector<std::string> ids;
  std::vector<engine::RenameProposal> group;
  for (const auto& r : rows) {
    std::optional<engine::RenameProposal> proposal;
    {
      // The lock covers just the copy of one row. The engine works on copies later, so the table
      // stays usable while files are being written.
      std::lock_guard lock(table_lock_);
      proposal = table_.get(r.id);
    }
    // Rows that have left the table or whose analysis failed are passed over without a report.
    if (proposal && proposal->ok()) {
      proposal->approved = true;
      ids.push_back(r.id);
      group.push_back(std::move(*proposal));
    }
  }
  if (group.empty()) {
    return refusal("Nothing to tag.");
  }
  // The engine gets group itself, so the proposals are copied first. These copies are what
  // restore_reverted puts back when the tagging is undone.
  const std::vector<engine::RenameProposal> before = group;
  std::shared_ptr<engine::Engine> engine = ctx_.engines->filing_engine();
  const engine::ApplyResult result = engine->tag(group, profile);
  Json applied = Json::array();
  Json failed = Json::array();
  Json skipped = Json::array();
  // The failures come as proposals with a message, not by index, so they are looked up by path. A
  // path listed twice keeps its first message.
  std::map<std::string, std::string> errors;
  for (const auto& [p, error] : result.failed) {
    errors.emplace(p.path, error);
  }
  for (std::size_t k = 0; k < group.size(); ++k) {
    engine::RenameProposal& p = group[k];
    const std::string name = fs::path(p.path).filename().string();
    switch (result.outcomes[k]) {
    case engine::ApplyOutcome::Failed:
      failed.push_back({{"id", ids[k]}, {"name", name}, {"error", errors[p.path]}});
      continue;
    case engine::ApplyOutcome::Skipped:
      skipped.push_back({{"id", ids[k]}, {"name", name}});
      continue;
    // An unchanged file appears in none of the three lists, and its row stays as it was.
    case engine::ApplyOutcome::Unchanged:
      continue;
    case engine::ApplyOutcome::Renamed:
      break;
    }
    // The file kept its name, so the row now proposes the name it already has. The stamp is read
    // after the tagging, to match the file as it stands now.
    p.approved = false;
    p.new_name = name;
    p.analysed = util::file_stamp(p.path);
    {
      std::lock_guard lock(table_lock_);
      // The row may have been excluded or trashed while the engine worked. Putting it back would
      // revive it, so it is updated only if it is still there.
      if (table_.contains(ids[k])) {
        table_.put(ids[k], p);
        renamed_rows_[result.rename_ids[k]] = {ids[k], before[k], p.path};
      }
    }
    applied.push_back({{"id", ids[k]}, {"current", name}, {"path", p.path}});
  }
  if (result.renamed > 0) {
    follow_undos();
  }
  std::string message = result.renamed > 0 ? "Tagged " + std::to_string(result.renamed) +
                                                 " file(s); their names are kept.  Undo is "
                                                 "available."
                                           : std::string("No files were tagged.");
  std::string head;
  std::string advice;
  // One failure is enough to replace the success sentence; the number tagged still reaches the
  // page in `renamed`. The note on skipped files is added to whichever sentence stands.
  if (!failed.empty()) {
    head = std::to_string(failed.size()) + " file(s) could not be tagged";
    advice = "They keep their tags as they were.";
    message = head + ". " + advice;
  }
  if (!skipped.empty()) {
    message += "  Stopped before " + std::to_string(skipped.size()) + " file(s).";
  }
  log()->info("tag: {} tagged, {} failed, {} not started", result.renamed, failed.size(),
              skipped.size());
  Json out;
  // The keys match those of apply, so the page can read both answers the same way; `tagged` tells
  // them apart.
  out["ok"] = true;
  out["renamed"] = result.renamed;
  out["tagged"] = true;
  out["failedHead"] = head;
  out["failedAdvice"] = advice;
  out["movedTo"] = std::string();
  out["organized"] = false;
  out["applied"] = applied;
  out["failed"] = failed;
  out["skipped"] = skipped;
  out["undoable"] = ctx_.history->has_undoable();
  out["message"] = message;
  return out;
}

namespace {

// Where an apply puts the files: in place, into one folder, or into category
// folders under a base.
struct ApplyTarget {
  enum class Mode { InPlace, Folder, Organize } mode = Mode::InPlace;
  std::string folder; // the output folder or the base; empty in place
};

// The organize prefix is tested before the plain folder case, or the whole text would be taken for
// a folder path. A prefix with nothing after it still selects Organize, and apply refuses it when
// the base comes out empty.
ApplyTarget apply_target(const std::string& destination) {
  ApplyTarget target;
  if (destination.rfind(ORGANIZE_PREFIX, 0) == 0) {
    target.mode = ApplyTarget::Mode::Organize;
    target.folder =
        config::expand_home(util::trim(destination.substr(std::strlen(ORGANIZE_PREFIX))));
  } else if (!destination.empty()) {
    target.mode = ApplyTarget::Mode::Folder;
    target.folder = config::expand_home(destination);
  }
  return target;
}

// The folder one proposal goes to; empty in place.
std::string folder_for(const ApplyTarget& target, const engine::RenameProposal& proposal) {
  switch (target.mode) {
  case ApplyTarget::Mode::Organize:
    // The category comes from each proposal's own fields and kind, so the rows of one apply can go
    // to different folders.
    return (fs::path(target.folder) / naming::category_for(proposal.fields, proposal.index_kind))
        .string();
  case ApplyTarget::Mode::Folder:
    return target.folder;
  case ApplyTarget::Mode::InPlace:
    break;
  }
  return {};
}

// The summary line of an apply.
std::string apply_message(const ApplyTarget& target, int renamed,
                          const std::vector<std::string>& folders_named, const Json& failed,
                          const Json& skipped, const std::string& failed_head,
                          const std::string& failed_advice) {
  // A set, so a folder name that comes up for many files counts once in the summary.
  std::set<std::string> folder_names;
  for (const auto& folder : folders_named) {
    folder_names.insert(util::last_component(folder));
  }
  std::string where;
  if (target.mode == ApplyTarget::Mode::Organize && !folder_names.empty()) {
    where = " into " + util::count_noun(folder_names.size(), "folder");
  } else if (target.mode == ApplyTarget::Mode::Folder) {
    where = " \u2192 " + util::last_component(target.folder);
  }
  std::string message =
      renamed > 0 ? "Renamed " + util::count_noun(renamed, "file") + where + ".  Undo is available."
                  : std::string("No files were renamed.");
  // A failure takes the place of the success sentence, even when other files were renamed.
  if (!failed.empty()) {
    message = failed_head + ". " + failed_advice;
  }
  if (!skipped.empty()) {
    message += "  Stopped before " + util::count_noun(skipped.size(), "file") +
               (skipped.size() == 1 ? "; it keeps its name." : "; they keep their names.");
  }
  return message;
}

} // namespace

// Turns the page's rows into the work to be done, pairing each name as the user left it with the
// stored proposal and the folder it goes to. The result can be shorter than rows, so later steps
// index by work and never by rows.
std::vector<RenameApi::ApplyWork>
RenameApi::reviewed_work(const std::vector<ApplyRow>& rows,
                         const std::function<std::string(const engine::RenameProposal&)>& folder) {
  std::vector<ApplyWork> work;
  std::vector<engine::NameEdit> edits;
  const bool learn = ctx_.settings->snapshot()->learn_corrections;
  for (const auto& r : rows) {
    std::optional<engine::RenameProposal> proposal;
    {
      std::lock_guard lock(table_lock_);
      proposal = table_.get(r.id);
    }
    if (!proposal || !proposal->ok()) {
      continue;
    }
    const std::string name = util::trim(r.name);
    if (!name.empty() && learn) {
      // The pair is proposed name, then typed name. It must be taken before new_name is
      // overwritten below, or both halves would be equal. A row that needs no renaming still
      // teaches its edit.
      edits.push_back({*proposal->new_name, name});
    }
    const std::string to = folder(*proposal);
    const std::string current = fs::path(proposal->path).filename().string();
    // In place, scan.pdf kept as scan.pdf is no work; bound for another folder, the same name is,
    // because the file still has to move. A blank name is never filed.
    if (!name.empty() && (name != current || !to.empty())) {
      proposal->new_name = name;
      proposal->approved = true;
      work.push_back({r.id, *proposal, to});
    }
  }
  if (engine::learn_name_edits(edits)) {
    // The table lock was released after each row's copy, so run_lock_ is not taken while holding
    // it.
    std::lock_guard lock(run_lock_);
    corrections_.reset(); // the next plan finishes names with what was just learned
  }
  return work;
}

// Carries the engine's results back into the table and sorts the rows into applied, failed and
// skipped. filed's lists are read at the index of work, so both must be in the same order.
// w.proposal stays untouched as the state from before the rename; the changes go to the copy p.
RenameApi::AppliedRows RenameApi::settle_applied(const std::vector<ApplyWork>& work,
                                                 const engine::FilingResult& filed) {
  AppliedRows out;
  for (std::size_t i = 0; i < work.size(); ++i) {
    const ApplyWork& w = work[i];
    engine::RenameProposal p = w.proposal;
    const std::string name = fs::path(p.path).filename().string();
    switch (filed.outcomes[i]) {
    case engine::ApplyOutcome::Failed: {
      Json entry = {{"id", w.id}, {"name", name}, {"error", filed.errors[i]}};
      // Said only when it is true: the system's own error otherwise.
      struct stat st {};
      // lstat looks at the path itself, so a link whose target is gone still counts as present.
      // Any failure other than ENOENT, such as a folder that can't be searched, doesn't mark the
      // file as missing.
      if (::lstat(p.path.c_str(), &st) != 0 && errno == ENOENT) {
        entry["missing"] = true;
      }
      out.failed.push_back(std::move(entry));
      continue;
    }
    case engine::ApplyOutcome::Skipped:
      out.skipped.push_back({{"id", w.id}, {"name", name}});
      continue;
    // An unchanged file counts as applied here, unlike in apply_tags, but only a renamed one
    // alters the table or can be undone.
    case engine::ApplyOutcome::Unchanged:
    case engine::ApplyOutcome::Renamed:
      break;
    }
    const std::string& new_path = filed.new_paths[i];
    if (filed.outcomes[i] == engine::ApplyOutcome::Renamed) {
      out.pairs.emplace_back(p.path, new_path);
      p.path = new_path;
      p.approved = false;
      // Its own stamp from now on: a move across devices makes a new inode.
      p.analysed = util::file_stamp(new_path);
      std::lock_guard lock(table_lock_);
      if (table_.contains(w.id)) {
        table_.put(w.id, p);
        // Keyed by the journal's rename id, which is how restore_reverted recognises an undo. The
        // old proposal is what goes back into the table, and new_path later shows whether the row
        // still stands for this file.
        renamed_rows_[filed.rename_ids[i]] = {w.id, w.proposal, new_path};
      }
    }
    out.applied.push_back({{"id", w.id}, {"current", *p.new_name}, {"path", new_path}});
  }
  return out;
}

// Runs one Rename from the page. The destination picks tagging, renaming in place, one folder or
// category folders. Past tagging, the order is fixed: settle earlier undos, gather the work, let
// the engine file it, then update the table, since each step reads what the one before left there.
Json RenameApi::apply(const std::vector<ApplyRow>& rows, const std::string& profile,
                      const std::string& destination_text) {
  const std::string destination = util::trim(destination_text);
  if (destination == TAGS_DESTINATION) {
    return apply_tags(rows, profile);
  }
  const ApplyTarget target = apply_target(destination);
  if (target.mode == ApplyTarget::Mode::Organize && target.folder.empty()) {
    return refusal("Pick a base folder to organize into first.");
  }

  // Rows renamed earlier and undone since (in another process, say) are
  // back at their old paths before any is renamed again.
  restore_reverted();

  const std::vector<ApplyWork> work = reviewed_work(
      rows, [&](const engine::RenameProposal& proposal) { return folder_for(target, proposal); });
  if (work.empty()) {
    return refusal("Nothing to rename.");
  }
  // Built in the order of work, which lets settle_applied match results to rows by index.
  std::vector<engine::FilingItem> items;
  for (const auto& w : work) {
    items.push_back({w.proposal, w.folder});
  }
  std::shared_ptr<engine::Engine> engine = ctx_.engines->filing_engine();
  const engine::FilingResult filed =
      engine::file_items(*engine, items, profile, [this](const std::string& folder) {
        return folder_write_problem(folder);
      });
  if (filed.refused) {
    // A refusal returns before settle_applied, so the rows keep their proposals and can be applied
    // again once the folder is sorted out.
    Json out = refusal(*filed.refused);
    if (filed.refused_permission) {
      out["permission"] = true;
      out["folder"] = filed.refused_folder;
    }
    return out;
  }

  const int renamed = filed.renamed;
  const AppliedRows settled = settle_applied(work, filed);
  if (renamed > 0) {
    follow_undos();
  }
  // The callback may be unset. It gets (old path, new path) pairs for renamed files only.
  if (!settled.pairs.empty() && renamed_) {
    renamed_(settled.pairs);
  }
  const auto [head, advice] = summarize_renames_failed(settled.failed);
  log()->info("apply: {} renamed, {} failed, {} not started", renamed, settled.failed.size(),
              settled.skipped.size());
  Json out;
  out["ok"] = true;
  out["renamed"] = renamed;
  out["failedHead"] = head;
  out["failedAdvice"] = advice;
  // Filled for a single output folder only; category folders are signalled by `organized` instead.
  out["movedTo"] = target.mode == ApplyTarget::Mode::Folder ? target.folder : std::string();
  out["organized"] = target.mode == ApplyTarget::Mode::Organize;
  out["applied"] = settled.applied;
  out["failed"] = settled.failed;
  out["skipped"] = settled.skipped;
  out["undoable"] = ctx_.history->has_undoable();
  out["message"] = apply_message(target, renamed, filed.folders_named, settled.failed,
                                 settled.skipped, head, advice);
  return out;
}

// Puts rows back to their state before a rename that has since been undone, and returns those rows
// for the page. The ids are copied under the lock, the history is asked without it, and the lock
// is taken again for the changes. Each undone rename is dealt with once, as its entry is removed
// here.
Json RenameApi::restore_reverted() {
  std::vector<std::int64_t> ids;
  {
    std::lock_guard lock(table_lock_);
    for (const auto& [rename_id, row] : renamed_rows_) {
      ids.push_back(rename_id);
    }
  }
  Json rows = Json::array();
  if (ids.empty()) {
    return rows;
  }
  const std::set<std::int64_t> undone = ctx_.history->undone_among(ids);
  std::lock_guard lock(table_lock_);
  for (std::int64_t rename_id : undone) {
    auto it = renamed_rows_.find(rename_id);
    // Another call may have taken this entry while the lock was released.
    if (it == renamed_rows_.end()) {
      continue;
    }
    RenamedRow row = std::move(it->second);
    renamed_rows_.erase(it);
    // A row id a later analysis gave to another file is not this row.
    const auto now = table_.get(row.id);
    if (!now || now->path != row.after_path) {
      continue;
    }
    engine::RenameProposal& p = row.before;
    // before.path is the old path again. The stamp is read afresh, since the one stored with the
    // proposal dates from before the rename and its undo.
    p.analysed = util::file_stamp(p.path);
    table_.put(row.id, p);
    rows.push_back(
        {{"id", row.id}, {"name", fs::path(p.path).filename().string()}, {"path", p.path}});
  }
  return rows;
}

// Starts listening for undos after the first successful apply; call_once keeps later applies from
// adding a second listener.
void RenameApi::follow_undos() {
  std::call_once(following_undos_, [this] {
    ctx_.history->add_revert_listener(alive_, [this] {
      // undo() returns the restored rows itself. If the listener ran then, it would use up the
      // entries first and leave undo() with an empty list.
      if (undoing_) {
        return;
      }
      Json rows = restore_reverted();
      // Nothing is pushed when the undone renames belong to no row of this table.
      if (!rows.empty()) {
        push_("reverted", Json{{"rows", rows}, {"undoable", ctx_.history->has_undoable()}});
      }
    });
  });
}

bool RenameApi::confirm(const std::string& title, const std::string& message) {
  return ctx_.host->confirm(title, message);
}

Json RenameApi::undo() {
  // The page's Undo takes back what its last Rename did: every batch of it,
  // one per folder it filed into.
  const auto batches = ctx_.history->latest_undoable_apply();
  if (batches.empty()) {
    Json out;
    out["ok"] = false;
    out["undoable"] = false;
    out["message"] = "Nothing to undo.";
    return out;
  }
  journal::UndoOutcome outcome;
  // Raised before the first batch is taken back, because the listener may be called while
  // undo_batches is still running.
  undoing_ = true;
  try {
    outcome = ctx_.history->undo_batches(batches);
  } catch (...) {
    // Some files may already be back when the exception comes. The flag is lowered so later undos
    // are heard again, and those rows are restored before the error goes on.
    undoing_ = false;
    restore_reverted();
    throw;
  }
  undoing_ = false;
  Json out;
  out["ok"] = true;
  out["reverted"] = outcome.count;
  // The rows come from what the history records as undone, not from the batches asked for, so a
  // file that could not be taken back keeps its current row.
  out["rows"] = restore_reverted();
  out["undoable"] = ctx_.history->has_undoable();
  if (outcome.problems.empty()) {
    out["message"] = "Reverted " + util::count_noun(outcome.count, "rename") + ".";
  } else {
    const auto [title, message, detail] = summarize_undo(outcome.count, outcome.problems);
    out["title"] = title;
    out["message"] = message;
    out["detail"] = detail;
  }
  return out;
}

Json RenameApi::trash(const std::string& path_text, const std::string& row_id) {
  Json out = trash_file(*ctx_.host, config::expand_home(path_text));
  // The row goes only once the file is in the trash; after a failure it stays listed. An empty row
  // id trashes a file without touching the table.
  if (out["ok"] == true && !row_id.empty()) {
    std::lock_guard lock(table_lock_);
    table_.erase(row_id);
  }
  return out;
}

// Moves a row from the table to left_out_, from where include can fetch it. An id that is not in
// the table is answered with ok as well.
Json RenameApi::exclude(const std::string& row_id) {
  {
    std::lock_guard lock(table_lock_);
    // Kept, so that leaving a file out can be taken back.
    if (auto p = table_.get(row_id)) {
      left_out_[row_id] = std::move(*p);
    }
    table_.erase(row_id);
  }
  Json out;
  out["ok"] = true;
  out["message"] = "Removed from batch (file untouched).";
  return out;
}

Json RenameApi::include(const std::string& row_id) {
  Json out;
  std::lock_guard lock(table_lock_);
  auto it = left_out_.find(row_id);
  // An id back in the table means a row already stands there, and putting the old one in would
  // overwrite it.
  if (it == left_out_.end() || table_.contains(row_id)) {
    out["ok"] = false;
    out["message"] = "That file is no longer in this list.";
    return out;
  }
  struct stat st {};
  if (::lstat(it->second.path.c_str(), &st) != 0) {
    // The name is copied out first, because erasing the entry destroys the path it comes from.
    const std::string name = fs::path(it->second.path).filename().string();
    left_out_.erase(it);
    out["ok"] = false;
    out["message"] = "That file is gone: " + name;
    return out;
  }
  table_.put(row_id, std::move(it->second));
  left_out_.erase(it);
  out["ok"] = true;
  out["message"] = "Back in the batch.";
  return out;
}

// The ids and paths are copied under the lock and compared after it is released, so reading large
// files does not hold up the table. Rows whose analysis failed take no part.
Json RenameApi::find_duplicates() {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    std::lock_guard lock(table_lock_);
    for (const auto& [id, p] : table_.rows()) {
      if (p.ok()) {
        rows.emplace_back(id, p.path);
      }
    }
  }
  Json groups = Json::array();
  for (const auto& g : duplicate_groups(rows)) {
    groups.push_back(g);
  }
  return Json{{"groups", groups}};
}

} // namespace quillet::shell
