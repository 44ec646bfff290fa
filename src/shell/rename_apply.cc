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
#include "core/naming/category_folders.h"
#include "core/util/log.h"
#include "core/util/unicode.h"
#include "shell/platform_words.h"
#include "shell/rename_api.h"
#include "shell/text_helpers.h"

namespace quillet::shell {

namespace fs = std::filesystem;

namespace {

auto log() {
  return util::logger("webui.rename_api");
}

// Only the last dot counts and a leading dot starts no extension: "scan.tar.gz" gives "scan.tar",
// while ".profile" comes back whole.
std::string stem_of(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Trailing slashes go first because a path ending in one has an empty filename: "/docs/tax/" gives
// "tax". For "/" nothing is left to name, so the folder text itself is returned.
std::string last_component(const std::string& folder) {
  std::string p = folder;
  while (p.size() > 1 && p.back() == '/') {
    p.pop_back();
  }
  const std::string name = fs::path(p).filename().string();
  return name.empty() ? folder : name;
}

std::string replace_all(std::string text, const std::string& key, const std::string& value) {
  // The search resumes after the inserted value, so a value that contains the key is not replaced
  // again and the loop ends.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// An account name from the user database, "uid N" when there is none.
std::string account_name(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit; 16384 bytes are used then.
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the id has no entry, so both are tested. The name
  // points into the local buffer and is copied into the returned string before that buffer goes
  // away.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

} // namespace

// Words the refusal after a write to the folder failed with EACCES or EPERM, picking the first
// case that fits: the folder cannot even be read with stat, another account owns it, or this
// account owns it but the mode bits forbid writing.
std::string RenameApi::permission_diagnosis(const std::string& folder) {
  const std::string name = last_component(folder);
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
  // The mask leaves at most three octal digits, so a folder of mode 0555 prints as "555" and fits
  // the buffer.
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 0777));
  return "You own " + name + " but its permissions (" + mode +
         ") don't allow writing, so nothing can be renamed there. Nothing was renamed.";
}

// Returns an empty string when a file can be created in the folder, otherwise a sentence for the
// user. apply() runs it on each folder it will write to before the first rename.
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
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // EEXIST is not counted as a problem. In that case fd is negative, so the file already holding
  // the probe name is neither closed nor deleted below.
  if (fd < 0 && errno != EEXIST) {
    // The error is saved at once because later library calls may overwrite errno.
    const int err = errno;
    if (err == EACCES || err == EPERM) {
      return permission_diagnosis(folder);
    }
    if (err == EROFS) {
      return last_component(folder) + " is on a read-only volume, so nothing can be renamed there.";
    }
    if (err == ENOSPC || err == EDQUOT) {
      return "That disk is full \u2014 free up some space and try again.";
    }
    return "Can't write to " + last_component(folder) + ": " + std::strerror(err);
  }
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
  }
  return {};
}

// Works in stages: read the destination, collect the rows that need a rename, create and test the
// folders, then run the engine once per destination folder and write the new paths back to the
// table. A refusal from an earlier stage returns before any file is renamed, though corrections
// learned and folders created by then remain. Failures of single files do not stop the run; they
// are listed in the result.
Json RenameApi::apply(const std::vector<ApplyRow>& rows, const std::string& profile,
                      const std::string& destination_text) {
  const std::string destination = util::trim(destination_text);
  enum class Mode { InPlace, Folder, Organize } mode = Mode::InPlace;
  std::string target;
  // The prefix is tested before the plain folder case, which would otherwise take the whole text,
  // prefix included, as a path.
  if (destination.rfind(ORGANIZE_PREFIX, 0) == 0) {
    mode = Mode::Organize;
    target = config::expand_home(util::trim(destination.substr(std::strlen(ORGANIZE_PREFIX))));
    if (target.empty()) {
      return refusal("Pick a base folder to organize into first.");
    }
  } else if (!destination.empty()) {
    mode = Mode::Folder;
    target = config::expand_home(destination);
  }

  struct Work {
    std::string id;
    engine::RenameProposal proposal;
    std::string folder; // empty in place
  };
  std::vector<Work> work;
  const bool learn = ctx_.settings->snapshot()->learn_corrections;
  std::unique_ptr<naming::CorrectionStore> teacher;
  for (const auto& r : rows) {
    const std::string& id = r.id;
    std::optional<engine::RenameProposal> proposal;
    {
      // The lock covers just the lookup; the rest of the loop works on a local proposal, and the
      // table is not updated until the engine has run.
      std::lock_guard lock(table_lock_);
      proposal = table_.get(id);
    }
    if (!proposal || !proposal->ok()) {
      continue;
    }
    const std::string name = util::trim(r.name);
    // Stems are compared, so changing "a.pdf" to "a.txt" teaches nothing, while "a.pdf" to "b.pdf"
    // teaches a to b. This has to come before new_name is overwritten with the user's text below.
    if (!name.empty() && learn && stem_of(name) != stem_of(*proposal->new_name)) {
      if (!teacher) {
        teacher = std::make_unique<naming::CorrectionStore>();
      }
      teacher->learn(stem_of(*proposal->new_name), stem_of(name));
    }
    std::string folder;
    if (mode == Mode::Organize) {
      folder = (fs::path(target) / naming::category_for(proposal->fields, proposal->index_kind))
                   .string();
    } else if (mode == Mode::Folder) {
      folder = target;
    }
    const std::string current = fs::path(proposal->path).filename().string();
    // In place, a row whose name equals the file's current name has nothing to do. With a
    // destination folder it is kept, since the file still has to move. A blank name drops the row
    // in every mode.
    if (!name.empty() && (name != current || !folder.empty())) {
      proposal->new_name = name;
      proposal->approved = true;
      work.push_back({id, *proposal, folder});
    }
  }
  if (teacher) {
    std::lock_guard lock(run_lock_);
    corrections_.reset(); // the next row build reads what was just learned
  }
  if (work.empty()) {
    return refusal("Nothing to rename.");
  }

  // The map sorts by folder, so this list keeps the order in which folders first appear among the
  // rows, and the groups are renamed in that order.
  std::vector<std::string> group_order;
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < work.size(); ++i) {
    auto& members = groups[work[i].folder];
    if (members.empty()) {
      group_order.push_back(work[i].folder);
    }
    members.push_back(i);
    if (!work[i].folder.empty()) {
      std::error_code ec;
      // The folder must exist before the write test, which reports a missing folder as a problem.
      // An existing directory is no error here, so several rows may share one.
      fs::create_directories(work[i].folder, ec);
      if (ec) {
        return refusal("Can't use folder " + work[i].folder + ": " + ec.message());
      }
    }
  }
  // In-place rows contribute the parent of their file. The set makes the write test run once per
  // folder, however many rows it holds.
  std::set<std::string> written;
  for (const auto& w : work) {
    written.insert(w.folder.empty() ? fs::path(w.proposal.path).parent_path().string() : w.folder);
  }
  // Every folder is tested before the first rename, so a folder that refuses writing stops the
  // whole batch instead of leaving it half done.
  for (const auto& folder : written) {
    const std::string problem = folder_write_problem(folder);
    if (!problem.empty()) {
      Json out = refusal(problem);
      out["permission"] = true;
      out["folder"] = folder;
      return out;
    }
  }

  int renamed = 0;
  Json applied = Json::array();
  Json failed = Json::array();
  std::vector<std::pair<std::string, std::string>> pairs;
  std::set<std::string> folder_names;
  std::shared_ptr<engine::Engine> engine = ctx_.engines->engine_for_apply();
  for (const auto& folder : group_order) {
    std::vector<engine::RenameProposal> group;
    for (std::size_t i : groups[folder]) {
      group.push_back(work[i].proposal);
    }
    engine::ApplyResult result;
    try {
      result = engine->apply(group, profile,
                             folder.empty() ? std::nullopt : std::optional<std::string>(folder));
    } catch (const std::exception& e) {
      // An exception marks each proposal of this group as failed with the same text, and the loop
      // goes on with the next folder.
      for (const auto& p : group) {
        result.failed.emplace_back(p, e.what());
      }
    }
    renamed += result.renamed;
    // Failures are matched to rows by their old path, so the lookup below must happen before
    // p.path is changed.
    std::set<std::string> failed_paths;
    for (const auto& [p, error] : result.failed) {
      failed_paths.insert(p.path);
      failed.push_back({{"name", fs::path(p.path).filename().string()}, {"error", error}});
    }
    const auto& members = groups[folder];
    for (std::size_t k = 0; k < members.size(); ++k) {
      Work& w = work[members[k]];
      engine::RenameProposal& p = group[k];
      // Approval is cleared whether the rename worked or not, so the proposal stored back in the
      // table does not stay approved.
      p.approved = false;
      if (failed_paths.count(p.path)) {
        std::lock_guard lock(table_lock_);
        // The row may have been taken out by exclude() or trash() while the engine ran without the
        // table lock; an unconditional put would bring it back.
        if (table_.contains(w.id)) {
          table_.put(w.id, p);
        }
        continue;
      }
      const std::string base = folder.empty() ? fs::path(p.path).parent_path().string() : folder;
      const std::string new_path = (fs::path(base) / *p.new_name).string();
      // The pair needs the old path, so it is recorded before p.path takes the new one.
      pairs.emplace_back(p.path, new_path);
      p.path = new_path;
      {
        std::lock_guard lock(table_lock_);
        if (table_.contains(w.id)) {
          table_.put(w.id, p);
        }
      }
      applied.push_back({{"id", w.id}, {"current", *p.new_name}});
      if (!folder.empty()) {
        folder_names.insert(last_component(folder));
      }
    }
  }
  // Called once for all groups, after the table holds the new paths and with no table lock held.
  if (!pairs.empty() && renamed_) {
    renamed_(pairs);
  }

  std::string where;
  if (mode == Mode::Organize && !folder_names.empty()) {
    where = " into " + std::to_string(folder_names.size()) + " folder(s)";
  } else if (mode == Mode::Folder) {
    where = " \u2192 " + last_component(target);
  }
  // Three files organized into two folders read "Renamed 3 file(s) into 2 folder(s).  Undo is
  // available." If anything failed, the failure summary replaces this text.
  std::string message = renamed > 0 ? "Renamed " + std::to_string(renamed) + " file(s)" + where +
                                          ".  Undo is available."
                                    : std::string("No files were renamed.");
  const auto [head, advice] = summarize_renames_failed(failed);
  if (!failed.empty()) {
    message = head + ". " + advice;
  }
  log()->info("apply: {} renamed, {} failed", renamed, failed.size());
  Json out;
  // True means that the run took place, even when every file failed; the page has to look at
  // "failed" for the single results.
  out["ok"] = true;
  out["renamed"] = renamed;
  out["failedHead"] = head;
  out["failedAdvice"] = advice;
  out["movedTo"] = mode == Mode::Folder ? target : std::string();
  out["organized"] = mode == Mode::Organize;
  out["applied"] = applied;
  out["failed"] = failed;
  out["undoable"] = ctx_.history->has_undoable();
  out["message"] = message;
  return out;
}

bool RenameApi::confirm(const std::string& title, const std::string& message) {
  return ctx_.host->confirm(title, message);
}

// Reverts the newest undoable batch and no other, so repeated calls step back through the history
// one batch at a time.
Json RenameApi::undo() {
  const auto batch = ctx_.history->latest_undoable_batch_id();
  if (!batch) {
    Json out;
    out["ok"] = false;
    out["undoable"] = false;
    out["message"] = "Nothing to undo.";
    return out;
  }
  const journal::UndoOutcome outcome = ctx_.history->undo_batch(*batch);
  Json out;
  out["ok"] = true;
  out["reverted"] = outcome.count;
  // Asked again after the undo, because older batches may still be left to revert.
  out["undoable"] = ctx_.history->has_undoable();
  if (outcome.problems.empty()) {
    out["message"] = "Reverted " + std::to_string(outcome.count) + " rename(s).";
  } else {
    const auto [title, message, detail] = summarize_undo(outcome.count, outcome.problems);
    out["title"] = title;
    out["message"] = message;
    out["detail"] = detail;
  }
  return out;
}

// The row leaves the table only after the host reports success with an empty error text, so a file
// that could not be moved stays in the review.
Json RenameApi::trash(const std::string& path_text, const std::string& row_id) {
  const std::string path = config::expand_home(path_text);
  const std::string name = fs::path(path).filename().string();
  if (!ctx_.host->confirm("Move to Trash?", "Move \u201c" + name +
                                                "\u201d to the Trash?\n\nYou can restore it "
                                                "from the Trash later.")) {
    return Json{{"ok", false}};
  }
  const std::string error = ctx_.host->trash(path);
  if (!error.empty()) {
    log()->warn("trash failed for {}: {}", path, error);
    return refusal("\u201c" + name + "\u201d could not be moved to Trash.");
  }
  // Without a row id the file is trashed and the table is left alone.
  if (!row_id.empty()) {
    std::lock_guard lock(table_lock_);
    table_.erase(row_id);
  }
  Json out;
  out["ok"] = true;
  out["removeRow"] = true;
  out["message"] = "Moved to Trash: " + name;
  return out;
}

Json RenameApi::exclude(const std::string& row_id) {
  {
    std::lock_guard lock(table_lock_);
    table_.erase(row_id);
  }
  Json out;
  out["ok"] = true;
  out["message"] = "Removed from batch (file untouched).";
  return out;
}

Json RenameApi::find_duplicates() {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    // Ids and paths are copied under the lock and compared after it is released, since
    // duplicate_groups reads file contents and would hold up the other users of the table.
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
