// The rename journal: one batch per folder an apply renames in (the later
// batches of one apply point at its first, so one undo takes them all), one
// row per rename.
//
// Surviving a crash mid-batch: a caller that renames journals first. The row
// is committed marked pending before the file moves and unmarked once it has
// moved. Whoever opens the database next settles each pending row by what is
// on disk: the file at its new name and none at its old means the rename
// happened, and the row is finished; anything else means it did not, and the
// row goes. So no renamed file is ever left without a row to undo it, and no
// row undoes a rename that never happened.
//
// Every finished row keeps the identity of the file it left at its new name
// (device, inode, size, times). An undo moves a file back only when the file
// at that name still is the one renamed, and never replaces another file.
// The lock is released while a file moves on disk.
//
// Each row names the process that wrote it. Settling leaves the rows of a
// process still running to that process, and cleans up after one that ended:
// the hidden copy a move across devices was writing goes, and a file set
// aside in a cycle of names whose turn never came goes back to its old name.

#include "core/journal/history.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/journal/history_detail.h"
#include "core/util/fs_ops.h"
#include "core/util/paths.h"
#include "core/util/process.h"
#include "core/util/xattrs.h"

namespace quillet::journal {

namespace fs = std::filesystem;

using detail::exists_at_all;
using detail::exists_following_links;
using detail::log;
using detail::now_seconds;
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

bool is_set_aside_name(const std::string& path) {
  return last_component(path).rfind(SET_ASIDE_PREFIX, 0) == 0;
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

bool History::owner_running(std::int64_t rename_id) {
  auto s = cached("SELECT owner_pid, owner_start FROM renames WHERE id = ?");
  s->bind(1, rename_id);
  if (!s->step() || s->is_null(0)) {
    return false; // written by a release that did not name its process
  }
  const int pid = static_cast<int>(s->integer(0));
  const std::optional<long long> start =
      s->is_null(1) ? std::nullopt : std::optional<long long>(s->integer(1));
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

nlohmann::json RenameDetail::to_json() const {
  nlohmann::json out = {{"id", id}, {"old", old_name}, {"new", new_name}, {"undone", undone}};
  if (tags) {
    out["tags"] = *tags;
  }
  return out;
}

namespace {

constexpr const char* TAGGING = "tags";

std::string attributes_json(const Attributes& attributes) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : attributes) {
    out[name] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Attributes attributes_from(const std::string& text) {
  Attributes out;
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) {
    return out;
  }
  for (const auto& [name, value] : j.items()) {
    out.emplace_back(name, value.is_string() ? std::optional<std::string>(value.get<std::string>())
                                             : std::nullopt);
  }
  return out;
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

std::optional<History::FileIdentity> History::identity_of(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) !=
      0) {
    return std::nullopt;
  }
  FileIdentity id;
  id.device = static_cast<std::int64_t>(makedev(st.stx_dev_major, st.stx_dev_minor));
  id.inode = static_cast<std::int64_t>(st.stx_ino);
  id.size = static_cast<std::int64_t>(st.stx_size);
  id.mtime_ns = static_cast<std::int64_t>(st.stx_mtime.tv_sec) * 1000000000 + st.stx_mtime.tv_nsec;
  if (st.stx_mask & STATX_BTIME) {
    id.btime_ns =
        static_cast<std::int64_t>(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec;
  }
  return id;
}

bool History::same_identity(const FileIdentity& recorded, const FileIdentity& now) {
  if (recorded.device != now.device || recorded.inode != now.inode) {
    return false;
  }
  // A deleted file's inode is soon handed to the next new file. Its birth
  // time tells the two apart and still lets a file edited in place be undone;
  // without one, size and modification time have to agree.
  if (recorded.btime_ns != 0 && now.btime_ns != 0) {
    return recorded.btime_ns == now.btime_ns;
  }
  return recorded.size == now.size && recorded.mtime_ns == now.mtime_ns;
}

History::Row History::read_row(Statement& s) {
  Row row{s.integer(0), s.text(1), s.text(2), std::nullopt, false, {}, {}};
  if (!s.is_null(3) && !s.is_null(4)) {
    row.identity = FileIdentity{s.integer(3), s.integer(4), s.is_null(5) ? 0 : s.integer(5),
                                s.is_null(6) ? 0 : s.integer(6), s.is_null(7) ? 0 : s.integer(7)};
  }
  row.tagging = !s.is_null(8) && s.text(8) == TAGGING;
  row.attrs_before = s.is_null(9) ? std::string() : s.text(9);
  row.attrs_after = s.is_null(10) ? std::string() : s.text(10);
  return row;
}

void History::store_identity(std::int64_t rename_id, const std::string& path) {
  auto id = identity_of(path);
  if (!id) {
    return;
  }
  cached("UPDATE renames SET file_dev = ?, file_ino = ?, file_size = ?, file_mtime_ns = ?, "
         "file_btime_ns = ? WHERE id = ?")
      ->bind(1, id->device)
      .bind(2, id->inode)
      .bind(3, id->size)
      .bind(4, id->mtime_ns)
      .bind(5, id->btime_ns)
      .bind(6, rename_id)
      .run();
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
      remove_left_copy(row, *temp_path);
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
  settle_set_aside();
}

void History::remove_left_copy(const Row& row, const std::string& temp_path) {
  struct stat st {};
  // Only the partial copy itself, never what took the name since.
  if (::lstat(temp_path.c_str(), &st) == 0) {
    if ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && ::unlink(temp_path.c_str()) == 0) {
      log()->info("journal: removed the partial copy {} of rename #{}", temp_path, row.id);
    }
    return;
  }
  // The copy had its name already and the source was not removed yet: the
  // file is still where it was, and the copy goes, when it is a regular file
  // with the source's size and modification time (the copy takes them).
  struct stat old_st {};
  struct stat new_st {};
  if (::lstat(row.old_path.c_str(), &old_st) != 0 || ::lstat(row.new_path.c_str(), &new_st) != 0 ||
      !S_ISREG(old_st.st_mode) || !S_ISREG(new_st.st_mode) ||
      (old_st.st_dev == new_st.st_dev && old_st.st_ino == new_st.st_ino) ||
      old_st.st_size != new_st.st_size || old_st.st_mtim.tv_sec != new_st.st_mtim.tv_sec ||
      old_st.st_mtim.tv_nsec != new_st.st_mtim.tv_nsec) {
    return;
  }
  if (::unlink(row.new_path.c_str()) == 0) {
    log()->info("journal: removed the copy {} of rename #{}, whose source stayed", row.new_path,
                row.id);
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

std::int64_t History::start_batch(const std::string& folder, const std::string& profile,
                                  std::optional<std::int64_t> joins,
                                  const std::vector<std::string>& made_folders) {
  std::lock_guard lock(lock_);
  std::int64_t id = 0;
  transact([&] {
    Statement insert = db_.prepare("INSERT INTO batches (created_at, folder, profile, apply_id, "
                                   "made_folders) VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, now_seconds())
        .bind(2, folder)
        .bind(3, profile)
        .bind(5, made_folders.empty() ? std::string() : nlohmann::json(made_folders).dump());
    if (joins) {
      insert.bind(4, *joins);
    }
    insert.run();
    id = db_.last_insert_id();
  });
  return id;
}

void History::discard_empty_batch(std::int64_t batch_id) {
  std::lock_guard lock(lock_);
  transact([&] {
    db_.prepare("DELETE FROM batches WHERE id = ? AND NOT EXISTS "
                "(SELECT 1 FROM renames WHERE batch_id = batches.id)")
        .bind(1, batch_id)
        .run();
  });
}

void History::join_apply(std::int64_t batch_id, std::int64_t first_batch_id) {
  if (batch_id == first_batch_id) {
    return;
  }
  std::lock_guard lock(lock_);
  transact([&] {
    db_.prepare("UPDATE batches SET apply_id = (SELECT COALESCE(apply_id, id) FROM batches "
                "WHERE id = ?) WHERE id = ? AND EXISTS (SELECT 1 FROM batches WHERE id = ?)")
        .bind(1, first_batch_id)
        .bind(2, batch_id)
        .bind(3, first_batch_id)
        .run();
  });
}

std::int64_t History::insert_rename(std::int64_t batch_id, const std::string& old_path,
                                    const std::string& new_path, bool pending) {
  const int pid = ::getpid();
  auto insert = cached("INSERT INTO renames (batch_id, old_path, new_path, pending, owner_pid, "
                       "owner_start) VALUES (?, ?, ?, ?, ?, ?)");
  insert->bind(1, batch_id)
      .bind(2, old_path)
      .bind(3, new_path)
      .bind(4, static_cast<std::int64_t>(pending ? 1 : 0))
      .bind(5, static_cast<std::int64_t>(pid));
  if (auto start = util::process_start_ticks(pid)) {
    insert->bind(6, static_cast<std::int64_t>(*start));
  }
  insert->run();
  return db_.last_insert_id();
}

void History::record_rename(std::int64_t batch_id, const std::string& old_path,
                            const std::string& new_path) {
  std::lock_guard lock(lock_);
  transact([&] {
    store_identity(insert_rename(batch_id, old_path, new_path, false), new_path);
    move_index_row(old_path, new_path);
  });
}

std::int64_t History::begin_rename(std::int64_t batch_id, const std::string& old_path,
                                   const std::string& new_path) {
  std::lock_guard lock(lock_);
  std::int64_t id = 0;
  transact([&] { id = insert_rename(batch_id, old_path, new_path, true); });
  begun_[id] = batch_id;
  mark_in_flight(id, true);
  return id;
}

void History::finish_rename(std::int64_t rename_id, const std::string& old_path,
                            const std::string& new_path) {
  std::lock_guard lock(lock_);
  std::int64_t batch_id = 0;
  if (auto it = begun_.find(rename_id); it != begun_.end()) {
    batch_id = it->second;
    begun_.erase(it);
  }
  std::int64_t id = rename_id;
  transact([&] {
    db_.prepare("UPDATE renames SET pending = 0, temp_path = NULL WHERE id = ?")
        .bind(1, rename_id)
        .run();
    if (db_.changes() == 0 && batch_id != 0) {
      // Another process settled the row away while the file was moving.
      id = insert_rename(batch_id, old_path, new_path, false);
    }
    store_identity(id, new_path);
    move_index_row(old_path, new_path);
  });
  mark_in_flight(rename_id, false);
  if (is_set_aside_name(new_path)) {
    // Set aside until its own turn comes: that hop is in flight until then.
    mark_in_flight(id, true);
  }
  if (is_set_aside_name(old_path)) {
    for (std::int64_t hop : std::set<std::int64_t>(in_flight_)) {
      auto s = cached("SELECT 1 FROM renames WHERE id = ? AND new_path = ?");
      s->bind(1, hop).bind(2, old_path);
      if (s->step()) {
        mark_in_flight(hop, false);
      }
    }
    db_.commit();
  }
}

void History::note_temporary(std::int64_t rename_id, const std::string& temp_path) {
  std::lock_guard lock(lock_);
  transact([&] {
    db_.prepare("UPDATE renames SET temp_path = ? WHERE id = ?")
        .bind(1, temp_path)
        .bind(2, rename_id)
        .run();
  });
}

void History::abandon_rename(std::int64_t rename_id) {
  std::lock_guard lock(lock_);
  begun_.erase(rename_id);
  mark_in_flight(rename_id, false);
  db_.begin();
  db_.prepare("DELETE FROM renames WHERE id = ?").bind(1, rename_id).run();
  db_.commit();
}

std::int64_t History::begin_tagging(std::int64_t batch_id, const std::string& path,
                                    const Attributes& before, const Attributes& after) {
  std::lock_guard lock(lock_);
  std::int64_t id = 0;
  transact([&] {
    id = insert_rename(batch_id, path, path, true);
    cached("UPDATE renames SET kind = ?, attrs_before = ?, attrs_after = ? WHERE id = ?")
        ->bind(1, std::string(TAGGING))
        .bind(2, attributes_json(before))
        .bind(3, attributes_json(after))
        .bind(4, id)
        .run();
  });
  return id;
}

void History::finish_tagging(std::int64_t rename_id, const std::string& path,
                             const std::string& tags) {
  std::lock_guard lock(lock_);
  transact([&] {
    db_.prepare("UPDATE renames SET pending = 0 WHERE id = ?").bind(1, rename_id).run();
    store_identity(rename_id, path);
    store_index_tags(path, tags);
  });
}

void History::store_index_tags(const std::string& path, const std::string& tags) {
  ++index_writes_;
  cached("UPDATE search_index SET tags = ? WHERE path = ?")->bind(1, tags).bind(2, path).run();
}

std::optional<std::string> History::revert_tagging(const Row& row) {
  if (!exists_following_links(row.new_path)) {
    return "missing (moved or deleted?): " + last_component(row.new_path);
  }
  if (row.identity) {
    auto now = identity_of(row.new_path);
    if (!now || now->device != row.identity->device || now->inode != row.identity->inode) {
      return "missing (a different file has its name now): " + last_component(row.new_path);
    }
  }
  const Attributes before = attributes_from(row.attrs_before);
  try {
    for (const auto& [name, value] : before) {
      util::set_xattr(row.new_path, name, value);
    }
  } catch (const util::OsError& e) {
    return "its tags could not be put back: " + std::string(e.what());
  }
  std::string tags;
  for (const auto& [name, value] : before) {
    if (name == util::XDG_TAGS && value) {
      tags = *value;
    }
  }
  std::lock_guard lock(lock_);
  transact([&] {
    db_.prepare("UPDATE renames SET undone = 1 WHERE id = ?").bind(1, row.id).run();
    store_index_tags(row.new_path, tags);
  });
  return std::nullopt;
}

std::vector<BatchInfo> History::list_batches(int limit) {
  std::lock_guard lock(lock_);
  Statement s = db_.prepare(
      "SELECT b.id, b.created_at, b.folder, b.profile, COUNT(r.id), COALESCE(SUM(r.undone), 0) "
      "FROM batches b LEFT JOIN renames r ON r.batch_id = b.id "
      "GROUP BY b.id ORDER BY b.id DESC LIMIT ?");
  s.bind(1, static_cast<std::int64_t>(limit));
  std::vector<BatchInfo> out;
  while (s.step()) {
    out.push_back({s.integer(0), s.real(1), s.text(2), s.text(3), s.integer(4), s.integer(5)});
  }
  db_.commit();
  return out;
}

std::optional<std::int64_t> History::latest_batch_id() {
  return single_integer("SELECT MAX(id) FROM batches");
}

std::optional<std::int64_t> History::latest_undoable_batch_id() {
  return single_integer("SELECT MAX(batch_id) FROM renames WHERE undone = 0");
}

bool History::has_undoable() {
  return latest_undoable_batch_id().has_value();
}

std::vector<std::int64_t> History::latest_undoable_apply() {
  std::lock_guard lock(lock_);
  Statement s =
      db_.prepare("SELECT b.id FROM batches b WHERE COALESCE(b.apply_id, b.id) = "
                  "(SELECT COALESCE(apply_id, id) FROM batches WHERE id = "
                  "(SELECT MAX(batch_id) FROM renames WHERE undone = 0)) "
                  "AND EXISTS (SELECT 1 FROM renames r WHERE r.batch_id = b.id AND r.undone = 0) "
                  "ORDER BY b.id DESC");
  std::vector<std::int64_t> out;
  while (s.step()) {
    out.push_back(s.integer(0));
  }
  db_.commit();
  return out;
}

std::set<std::int64_t> History::undone_among(const std::vector<std::int64_t>& rename_ids) {
  std::lock_guard lock(lock_);
  std::set<std::int64_t> out;
  for (std::int64_t id : rename_ids) {
    auto s = cached("SELECT undone FROM renames WHERE id = ?");
    s->bind(1, id);
    if (s->step() && s->integer(0) != 0) {
      out.insert(id);
    }
  }
  db_.commit();
  return out;
}

void History::add_revert_listener(std::weak_ptr<void> owner, std::function<void()> on_reverted) {
  std::lock_guard lock(listeners_lock_);
  listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                  [](const RevertListener& l) { return l.owner.expired(); }),
                   listeners_.end());
  listeners_.push_back({std::move(owner), std::move(on_reverted)});
}

void History::notify_reverted() {
  std::vector<std::pair<std::shared_ptr<void>, std::function<void()>>> live;
  {
    std::lock_guard lock(listeners_lock_);
    for (const auto& l : listeners_) {
      if (auto owner = l.owner.lock()) {
        live.emplace_back(std::move(owner), l.on_reverted);
      }
    }
  }
  for (const auto& [owner, fn] : live) {
    try {
      fn();
    } catch (const std::exception& e) {
      log()->warn("a listener of an undo failed: {}", e.what());
    }
  }
}

void History::remove_empty_made_folders(std::int64_t batch_id) {
  std::string made;
  {
    std::lock_guard lock(lock_);
    Statement s = db_.prepare("SELECT made_folders FROM batches WHERE id = ?");
    s.bind(1, batch_id);
    if (s.step() && !s.is_null(0)) {
      made = s.text(0);
    }
    db_.commit();
  }
  const auto folders = nlohmann::json::parse(made, nullptr, false);
  if (!folders.is_array()) {
    return;
  }
  // Deepest first, so a parent made for the batch empties once its
  // children go; rmdir never removes a folder with anything in it.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (it->is_string() && ::rmdir(it->get<std::string>().c_str()) == 0) {
      log()->info("journal: removed the emptied folder {}", it->get<std::string>());
    }
  }
}

std::optional<std::string> History::move_back(const Row& row) {
  // The entry itself: a link renamed into another folder may point at
  // nothing from there, and is still what the batch moved.
  if (!exists_at_all(row.new_path)) {
    return "missing (moved or deleted?): " + last_component(row.new_path);
  }
  if (row.identity) {
    auto now = identity_of(row.new_path);
    if (!now || !same_identity(*row.identity, *now)) {
      // The renamed file is gone and another one took its name since: moving
      // that one would rename a file the batch never touched.
      return "missing (a different file has its name now): " + last_component(row.new_path);
    }
  }
  // The old name may be the file itself (a case-only rename on a
  // case-insensitive volume): that is no obstacle.
  if (exists_at_all(row.old_path) && !util::same_file_object(row.old_path, row.new_path)) {
    return "original name is taken again: " + last_component(row.old_path);
  }
  try {
    util::rename_no_replace(row.new_path, row.old_path);
  } catch (const util::FileExistsError&) {
    return "original name is taken again: " + last_component(row.old_path);
  }
  return std::nullopt;
}

std::optional<std::string> History::revert(const Row& row) {
  if (row.tagging) {
    return revert_tagging(row);
  }
  if (auto problem = move_back(row)) {
    return problem;
  }
  std::lock_guard lock(lock_);
  transact([&] {
    db_.prepare("UPDATE renames SET undone = 1 WHERE id = ?").bind(1, row.id).run();
    move_index_row(row.new_path, row.old_path);
  });
  mark_in_flight(row.id, false);
  return std::nullopt;
}

void History::settle_before_undo() {
  // What an ended process left half done is settled first, so the undo
  // neither trips over its rows nor leaves its hidden files behind; the undo
  // itself does not depend on it.
  try {
    transact([&] { settle_unfinished(); });
  } catch (const std::exception& e) {
    log()->warn("journal: unfinished renames stay unsettled for now: {}", e.what());
  }
}

UndoOutcome History::undo_batch(std::int64_t batch_id) {
  std::vector<Row> rows;
  {
    std::lock_guard lock(lock_);
    settle_before_undo();
    Statement s = db_.prepare(std::string("SELECT ") + ROW_COLUMNS +
                              " FROM renames WHERE batch_id = ? AND undone = 0 ORDER BY id DESC");
    s.bind(1, batch_id);
    while (s.step()) {
      rows.push_back(read_row(s));
    }
    db_.commit();
  }
  UndoOutcome outcome;
  bool reverted = false;
  for (const auto& row : rows) {
    if (auto problem = revert(row)) {
      outcome.problems.push_back(*problem);
    } else {
      reverted = true;
      if (last_component(row.old_path).rfind(SET_ASIDE_PREFIX, 0) != 0) {
        ++outcome.count;
      }
    }
  }
  remove_empty_made_folders(batch_id);
  if (reverted) {
    notify_reverted();
  }
  return outcome;
}

UndoOutcome History::undo_batches(const std::vector<std::int64_t>& batch_ids) {
  UndoOutcome total;
  for (std::int64_t batch : batch_ids) {
    UndoOutcome one = undo_batch(batch);
    total.count += one.count;
    total.problems.insert(total.problems.end(), one.problems.begin(), one.problems.end());
  }
  return total;
}

std::vector<RenameDetail> History::batch_renames(std::int64_t batch_id) {
  std::lock_guard lock(lock_);
  Statement s = db_.prepare("SELECT id, old_path, new_path, undone, kind, attrs_after FROM renames "
                            "WHERE batch_id = ? ORDER BY id ASC");
  s.bind(1, batch_id);
  std::vector<RenameDetail> out;
  while (s.step()) {
    RenameDetail d{s.integer(0), last_component(s.text(1)), last_component(s.text(2)),
                   s.integer(3) != 0, std::nullopt};
    if (!s.is_null(4) && s.text(4) == TAGGING) {
      std::string tags;
      for (const auto& [name, value] : attributes_from(s.is_null(5) ? "" : s.text(5))) {
        if (name == util::XDG_TAGS && value) {
          tags = *value;
        }
      }
      d.tags = tags;
    }
    out.push_back(std::move(d));
  }
  db_.commit();
  return out;
}

std::pair<bool, std::optional<std::string>> History::undo_rename(std::int64_t rename_id) {
  std::optional<Row> row;
  std::int64_t batch_id = 0;
  {
    std::lock_guard lock(lock_);
    settle_before_undo();
    Statement s = db_.prepare(std::string("SELECT ") + ROW_COLUMNS +
                              ", batch_id FROM renames WHERE id = ? AND undone = 0");
    s.bind(1, rename_id);
    if (s.step()) {
      row = read_row(s);
      batch_id = s.integer(AFTER_ROW_COLUMNS);
    }
    db_.commit();
  }
  if (!row) {
    return {false, std::string("already restored")};
  }
  if (auto problem = revert(*row)) {
    return {false, problem};
  }
  if (is_set_aside_name(row->old_path)) {
    // The last step of a cycle of names undone alone would leave its file
    // under the hidden name it waited at: it goes on to the name it had.
    std::lock_guard lock(lock_);
    settle_before_undo();
  }
  remove_empty_made_folders(batch_id);
  notify_reverted();
  return {true, std::nullopt};
}

void History::clear_all() {
  std::lock_guard lock(lock_);
  transact([&] {
    db_.exec("DELETE FROM renames");
    db_.exec("DELETE FROM batches");
  });
}

void History::note_move(const std::string& old_path, const std::string& new_path) {
  std::lock_guard lock(lock_);
  db_.begin();
  try {
    move_index_row(old_path, new_path);
    std::vector<std::pair<std::int64_t, std::string>> rebase;
    Statement s = db_.prepare("SELECT id, old_path FROM renames WHERE undone = 0 AND new_path = ?");
    s.bind(1, old_path);
    while (s.step()) {
      rebase.emplace_back(s.integer(0), s.text(1));
    }
    const fs::path new_folder = fs::path(new_path).parent_path();
    for (const auto& [id, previous_old] : rebase) {
      // A tagging's file keeps its one path: wherever it went, it goes.
      db_.prepare("UPDATE renames SET new_path = ?, old_path = CASE WHEN kind = 'tags' THEN ? "
                  "ELSE ? END WHERE id = ?")
          .bind(1, new_path)
          .bind(2, new_path)
          .bind(3, (new_folder / fs::path(previous_old).filename()).string())
          .bind(4, id)
          .run();
      // A move to another device makes a new file; it is still the one renamed.
      if (!db_.prepare("SELECT 1 FROM renames WHERE id = ? AND file_dev IS NOT NULL")
               .bind(1, id)
               .step()) {
        continue;
      }
      store_identity(id, new_path);
    }
    db_.commit();
  } catch (...) {
    db_.rollback();
    throw;
  }
}

std::optional<std::string> History::current_path(const std::string& path) {
  std::string current = path;
  {
    std::lock_guard lock(lock_);
    std::set<std::string> seen = {current};
    Statement step = db_.prepare(
        "SELECT new_path FROM renames WHERE undone = 0 AND old_path = ? ORDER BY id DESC LIMIT 1");
    for (;;) {
      step.reset();
      step.bind(1, current);
      if (!step.step()) {
        break;
      }
      std::string next = step.text(0);
      if (seen.count(next)) {
        break;
      }
      seen.insert(next);
      current = next;
    }
    db_.commit();
  }
  if (exists_following_links(current)) {
    return current;
  }
  return std::nullopt;
}

} // namespace quillet::journal
