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
// Settling the rows an interrupted process left lives in history_settle.cc.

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

using detail::attributes_from;
using detail::exists_at_all;
using detail::exists_following_links;
using detail::is_set_aside_name;
using detail::log;
using detail::now_seconds;
using detail::TAGGING;
using util::last_component;

nlohmann::json RenameDetail::to_json() const {
  nlohmann::json out = {{"id", id}, {"old", old_name}, {"new", new_name}, {"undone", undone}};
  if (tags) {
    out["tags"] = *tags;
  }
  return out;
}

namespace {

std::string attributes_json(const Attributes& attributes) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : attributes) {
    out[name] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

namespace detail {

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

} // namespace detail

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

std::optional<std::string> History::move_back(const Row& row,
                                              const util::TemporaryNote& on_temporary) {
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
    util::rename_no_replace(row.new_path, row.old_path, on_temporary);
  } catch (const util::FileExistsError&) {
    return "original name is taken again: " + last_component(row.old_path);
  }
  return std::nullopt;
}

void History::note_undo_copy(std::int64_t rename_id, const std::string& temp_path) {
  std::lock_guard lock(lock_);
  const int pid = ::getpid();
  transact([&] {
    auto update =
        cached("UPDATE renames SET undo_temp_path = ?, undo_pid = ?, undo_start = ? WHERE id = ?");
    update->bind(1, temp_path).bind(2, static_cast<std::int64_t>(pid)).bind(4, rename_id);
    if (auto start = util::process_start_ticks(pid)) {
      update->bind(3, static_cast<std::int64_t>(*start));
    }
    update->run();
  });
  mark_in_flight(rename_id, true);
}

std::optional<std::string> History::revert(const Row& row) {
  if (row.tagging) {
    return revert_tagging(row);
  }
  // A move back across devices journals its hidden copy, so that a process
  // ended mid-copy leaves nothing hidden behind (settle_interrupted_undos).
  bool copied = false;
  auto forget_copy = [&] {
    if (copied) {
      db_.prepare("UPDATE renames SET undo_temp_path = NULL WHERE id = ?").bind(1, row.id).run();
    }
  };
  std::optional<std::string> problem;
  try {
    problem = move_back(row, [&](const fs::path& temp) {
      note_undo_copy(row.id, temp.string());
      copied = true;
    });
  } catch (...) {
    if (copied) {
      std::lock_guard lock(lock_);
      transact(forget_copy);
      mark_in_flight(row.id, false);
    }
    throw;
  }
  std::lock_guard lock(lock_);
  transact([&] {
    forget_copy();
    if (!problem) {
      db_.prepare("UPDATE renames SET undone = 1 WHERE id = ?").bind(1, row.id).run();
      move_index_row(row.new_path, row.old_path);
    }
  });
  if (!problem || copied) {
    mark_in_flight(row.id, false);
  }
  return problem;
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
