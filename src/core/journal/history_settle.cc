// Settling what an interrupted process left in the journal: a row still
// marked pending is finished or dropped by what is on disk (see
// history_journal.cc), the hidden copy of a move across devices goes, and a
// file set aside in a cycle of names goes back.
//
// Each row names the process that wrote it. Settling leaves the rows of a
// process still running to that process, and cleans up after one that ended:
// the hidden copy a move across devices was writing goes, and a file set
// aside in a cycle of names whose turn never came goes back to its old name.

#include "core/journal/history.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/journal/history_detail.h"
#include "core/util/fs_ops.h"
#include "core/util/paths.h"
#include "core/util/process.h"
#include "core/util/xattrs.h"

namespace quillet::journal {

namespace fs = std::filesystem;

using detail::attributes_from;
using detail::exists_at_all;
using detail::is_set_aside_name;
using detail::log;
using util::last_component;

namespace {

// The rows every History of this process still depends on, by database:
// another History of the same process (the tests open several) must not
// settle them, and the pid alone cannot tell.
struct InFlightRows {
  std::mutex lock; // guards rows
  std::set<std::pair<std::string, std::int64_t>> rows;
};
InFlightRows& in_flight_rows() {
  static InFlightRows rows;
  return rows;
}

// A free name next to `path` for a file whose own name is taken for good:
// "name-2.ext", "name-3.ext", …
std::optional<std::string> free_sibling(const std::string& path) {
  const fs::path p(path);
  for (int n = 2; n < 1000; ++n) {
    const fs::path candidate =
        p.parent_path() / (p.stem().string() + "-" + std::to_string(n) + p.extension().string());
    if (!exists_at_all(candidate.string())) {
      return candidate.string();
    }
  }
  return std::nullopt;
}

// Whether the file's attributes are those of `attributes` now; false when
// they cannot be read.
bool has_attributes(const std::string& path, const Attributes& attributes) {
  try {
    for (const auto& [name, value] : attributes) {
      if (util::get_xattr(path, name) != value) {
        return false;
      }
    }
    return true;
  } catch (const util::OsError&) {
    return false;
  }
}

} // namespace

History::~History() {
  std::lock_guard lock(lock_);
  std::lock_guard rows_lock(in_flight_rows().lock);
  for (std::int64_t id : in_flight_) {
    in_flight_rows().rows.erase({db_.path().string(), id});
  }
}

void History::mark_in_flight(std::int64_t rename_id, bool in_flight) {
  std::lock_guard rows_lock(in_flight_rows().lock);
  if (in_flight) {
    in_flight_.insert(rename_id);
    in_flight_rows().rows.insert({db_.path().string(), rename_id});
  } else {
    in_flight_.erase(rename_id);
    in_flight_rows().rows.erase({db_.path().string(), rename_id});
  }
}

bool History::owner_running(std::int64_t rename_id, bool undo) {
  auto s = cached(undo ? "SELECT undo_pid, undo_start FROM renames WHERE id = ?"
                       : "SELECT owner_pid, owner_start FROM renames WHERE id = ?");
  s->bind(1, rename_id);
  if (!s->step() || s->is_null(0)) {
    return false; // written by a release that did not name its process
  }
  const int pid = static_cast<int>(s->integer(0));
  std::optional<long long> start;
  if (!s->is_null(1)) {
    start = s->integer(1);
  }
  if (pid == ::getpid() && start == util::process_start_ticks(pid)) {
    std::lock_guard rows_lock(in_flight_rows().lock);
    return in_flight_rows().rows.count({db_.path().string(), rename_id}) > 0;
  }
  if (!util::process_alive(pid)) {
    return false;
  }
  // A pid the system handed to a later process is not the owner.
  return !start || util::process_start_ticks(pid) == start;
}

void History::settle_unfinished() {
  struct Unfinished {
    Row row;
    std::optional<std::string> temp_path;
  };
  std::vector<Unfinished> rows;
  {
    Statement s = db_.prepare(std::string("SELECT ") + ROW_COLUMNS +
                              ", temp_path FROM renames WHERE pending = 1 AND undone = 0");
    while (s.step()) {
      rows.push_back({read_row(s), s.is_null(AFTER_ROW_COLUMNS)
                                       ? std::nullopt
                                       : std::optional(s.text(AFTER_ROW_COLUMNS))});
    }
  }
  for (const auto& [row, temp_path] : rows) {
    if (owner_running(row.id)) {
      continue; // still being carried out (a long copy across devices)
    }
    if (row.tagging) {
      // Written if the file carries the attributes after; otherwise the
      // attributes before may be half written back, which does no harm.
      if (has_attributes(row.new_path, attributes_from(row.attrs_after))) {
        db_.prepare("UPDATE renames SET pending = 0 WHERE id = ?").bind(1, row.id).run();
        store_identity(row.id, row.new_path);
        log()->info("journal: tagging #{} was finished before an interruption", row.id);
      } else {
        db_.prepare("DELETE FROM renames WHERE id = ?").bind(1, row.id).run();
        log()->info("journal: tagging #{} did not happen before an interruption", row.id);
      }
      continue;
    }
    if (temp_path &&
        last_component(*temp_path).find(util::MOVE_TEMPORARY_TAG) != std::string::npos) {
      remove_left_copy(row.id, row.old_path, row.new_path, *temp_path);
    }
    if (exists_at_all(row.new_path) && !exists_at_all(row.old_path)) {
      db_.prepare("UPDATE renames SET pending = 0 WHERE id = ?").bind(1, row.id).run();
      store_identity(row.id, row.new_path);
      move_index_row(row.old_path, row.new_path);
      log()->info("journal: rename #{} was finished on disk before an interruption", row.id);
    } else {
      // The file never left its old name (or is gone altogether): nothing to undo.
      db_.prepare("DELETE FROM renames WHERE id = ?").bind(1, row.id).run();
      log()->info("journal: rename #{} did not happen before an interruption", row.id);
    }
  }
  settle_interrupted_undos();
  settle_set_aside();
}

void History::settle_interrupted_undos() {
  struct Interrupted {
    Row row;
    std::string temp_path;
  };
  std::vector<Interrupted> rows;
  {
    Statement s = db_.prepare(std::string("SELECT ") + ROW_COLUMNS +
                              ", undo_temp_path FROM renames WHERE undo_temp_path IS NOT NULL AND "
                              "pending = 0 AND undone = 0");
    while (s.step()) {
      rows.push_back({read_row(s), s.text(AFTER_ROW_COLUMNS)});
    }
  }
  for (const auto& [row, temp_path] : rows) {
    if (owner_running(row.id, true)) {
      continue; // the undo is still copying
    }
    if (last_component(temp_path).find(util::MOVE_TEMPORARY_TAG) != std::string::npos) {
      remove_left_copy(row.id, row.new_path, row.old_path, temp_path);
    }
    if (!exists_at_all(row.new_path) && exists_at_all(row.old_path)) {
      // The file was back and its copy removed; only the journal missed it.
      db_.prepare("UPDATE renames SET undone = 1 WHERE id = ?").bind(1, row.id).run();
      move_index_row(row.new_path, row.old_path);
      log()->info("journal: the undo of rename #{} was finished before an interruption", row.id);
    } else {
      log()->info("journal: the undo of rename #{} did not happen before an interruption", row.id);
    }
    db_.prepare("UPDATE renames SET undo_temp_path = NULL WHERE id = ?").bind(1, row.id).run();
  }
}

void History::remove_left_copy(std::int64_t rename_id, const std::string& source,
                               const std::string& target, const std::string& temp_path) {
  struct stat st {};
  // Only the partial copy itself, never what took the name since.
  if (::lstat(temp_path.c_str(), &st) == 0) {
    if ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && ::unlink(temp_path.c_str()) == 0) {
      log()->info("journal: removed the partial copy {} of rename #{}", temp_path, rename_id);
    }
    return;
  }
  // The copy had its name already and the source was not removed yet: the
  // file is still where it was, and the copy goes, when it is a regular file
  // with the source's size and modification time (the copy takes them).
  struct stat old_st {};
  struct stat new_st {};
  if (::lstat(source.c_str(), &old_st) != 0 || ::lstat(target.c_str(), &new_st) != 0 ||
      !S_ISREG(old_st.st_mode) || !S_ISREG(new_st.st_mode) ||
      (old_st.st_dev == new_st.st_dev && old_st.st_ino == new_st.st_ino) ||
      old_st.st_size != new_st.st_size || old_st.st_mtim.tv_sec != new_st.st_mtim.tv_sec ||
      old_st.st_mtim.tv_nsec != new_st.st_mtim.tv_nsec) {
    return;
  }
  if (::unlink(target.c_str()) == 0) {
    log()->info("journal: removed the copy {} of rename #{}, whose source stayed", target,
                rename_id);
  }
}

void History::settle_set_aside() {
  struct Hop {
    Row row;
    std::int64_t batch_id;
  };
  std::vector<Hop> hops;
  {
    // A hop aside whose file never took a later step: the cycle it broke
    // was interrupted.
    Statement s = db_.prepare(std::string("SELECT ") + ROW_COLUMNS +
                              ", batch_id FROM renames r WHERE undone = 0 AND pending = 0 AND "
                              "instr(new_path, ?) > 0 AND NOT EXISTS (SELECT 1 FROM renames l "
                              "WHERE l.id > r.id AND l.old_path = r.new_path AND l.undone = 0)");
    s.bind(1, std::string("/") + SET_ASIDE_PREFIX);
    while (s.step()) {
      Row row = read_row(s);
      if (is_set_aside_name(row.new_path)) {
        hops.push_back({std::move(row), s.integer(AFTER_ROW_COLUMNS)});
      }
    }
  }
  auto mark_undone = [&](const Row& row) {
    db_.prepare("UPDATE renames SET undone = 1 WHERE id = ?").bind(1, row.id).run();
    move_index_row(row.new_path, row.old_path);
  };
  for (const auto& [hop, batch_id] : hops) {
    if (owner_running(hop.id)) {
      continue;
    }
    if (!exists_at_all(hop.new_path)) {
      mark_undone(hop); // nothing is hidden there any more
      continue;
    }
    if (exists_at_all(hop.old_path) && !util::same_file_object(hop.old_path, hop.new_path)) {
      // The cycle turned part-way: the renames after the hop took its old
      // name. Turning them back, newest first, frees it.
      std::vector<Row> later;
      Statement s = db_.prepare(std::string("SELECT ") + ROW_COLUMNS +
                                " FROM renames WHERE batch_id = ? AND id > ? AND undone = 0 AND "
                                "pending = 0 ORDER BY id DESC");
      s.bind(1, batch_id).bind(2, hop.id);
      while (s.step()) {
        later.push_back(read_row(s));
      }
      for (const auto& row : later) {
        if (!exists_at_all(hop.old_path)) {
          break;
        }
        if (auto problem = move_back(row); !problem) {
          mark_undone(row);
          log()->info("journal: turned back rename #{} of an interrupted cycle of names", row.id);
        }
      }
    }
    if (auto problem = move_back(hop); !problem) {
      mark_undone(hop);
      log()->info("journal: put {} back from {}", hop.old_path, hop.new_path);
      continue;
    }
    // Its old name is someone else's now: a free name next to it, journaled
    // as the rename it is, rather than a hidden file.
    if (auto free = free_sibling(hop.old_path)) {
      try {
        util::rename_no_replace(hop.new_path, *free);
        db_.prepare("UPDATE renames SET new_path = ? WHERE id = ?")
            .bind(1, *free)
            .bind(2, hop.id)
            .run();
        store_identity(hop.id, *free);
        move_index_row(hop.new_path, *free);
        log()->warn("journal: {} was taken; the file set aside at {} is now {}", hop.old_path,
                    hop.new_path, *free);
        continue;
      } catch (const std::exception& e) {
        log()->warn("journal: {} stays at {}: {}", hop.old_path, hop.new_path, e.what());
      }
    }
  }
}

} // namespace quillet::journal
