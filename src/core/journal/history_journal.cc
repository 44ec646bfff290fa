#include "core/journal/history.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/util/log.h"

#include "core/config/app_dir.h"
#include "core/util/fs_ops.h"
#include "core/util/unicode.h"

namespace quillet::journal {

namespace fs = std::filesystem;

namespace {

const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS batches (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at REAL NOT NULL,
    folder TEXT NOT NULL,
    profile TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS renames (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    batch_id INTEGER NOT NULL REFERENCES batches(id),
    old_path TEXT NOT NULL,
    new_path TEXT NOT NULL,
    undone INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS search_index (
    path TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    content TEXT NOT NULL,
    profile TEXT NOT NULL DEFAULT '',
    indexed_at REAL NOT NULL,
    proposed TEXT NOT NULL DEFAULT '',
    fields_json TEXT NOT NULL DEFAULT '',
    sig TEXT NOT NULL DEFAULT '',
    analysed_name TEXT NOT NULL DEFAULT ''
);
)sql";

// Columns added to `renames` after its first release, in this order. Rows
// written before carry NULL identity and are undone as they always were.
const char* const RENAME_COLUMNS[][2] = {
    {"pending", "INTEGER NOT NULL DEFAULT 0"},
    {"file_dev", "INTEGER"},
    {"file_ino", "INTEGER"},
    {"file_size", "INTEGER"},
    {"file_mtime_ns", "INTEGER"},
    {"file_btime_ns", "INTEGER"},
};

// Columns added to `batches` after its first release: the first batch of
// the same apply (NULL: the batch is its own), and the folders made for the
// batch as a JSON array.
const char* const BATCH_COLUMNS[][2] = {
    {"apply_id", "INTEGER"},
    {"made_folders", "TEXT NOT NULL DEFAULT ''"},
};

auto log() {
  return util::logger("corvane");
}

std::set<std::string> column_names(Database& db, const std::string& table) {
  std::set<std::string> columns;
  Statement info = db.prepare("PRAGMA table_info(" + table + ")");
  while (info.step()) {
    columns.insert(info.text(1));
  }
  return columns;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string last_component(const std::string& path) {
  return fs::path(path).filename().string();
}

bool exists_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool exists_at_all(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::string part;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!part.empty() && part != ".") {
        out.push_back(part);
      }
      part.clear();
    } else {
      part.push_back(path[i]);
    }
  }
  return out;
}

IndexedFile read_indexed(Statement& s) {
  return {s.text(0), s.text(1), s.text(2), s.real(3), s.text(4)};
}

} // namespace

std::string normalize_path_text(const std::string& path) {
  std::string out = !path.empty() && path[0] == '/' ? "/" : "";
  auto parts = components(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out += (i ? "/" : "") + parts[i];
  }
  return out;
}

namespace {

// The component of `path` that starts at or after `at` (empty parts and "."
// skipped), moving `at` past it; empty when there is none left.
std::string_view next_component(std::string_view path, std::size_t& at) {
  while (at < path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (!part.empty() && part != ".") {
      return part;
    }
  }
  return {};
}

} // namespace

// Called for every index row a folder's search or listing looks at, so it
// compares the components in place.
bool path_is_under(const std::string& path, const std::string& folder) {
  bool path_abs = !path.empty() && path[0] == '/';
  bool folder_abs = !folder.empty() && folder[0] == '/';
  if (path_abs != folder_abs) {
    return false;
  }
  std::size_t p = 0;
  std::size_t f = 0;
  for (;;) {
    const std::string_view part = next_component(folder, f);
    if (part.empty()) {
      return true;
    }
    if (next_component(path, p) != part) {
      return false;
    }
  }
}

bool path_is_directly_in(const std::string& path, const std::string& folder) {
  std::string normalized = normalize_path_text(path);
  auto slash = normalized.rfind('/');
  std::string parent = slash == std::string::npos ? "" : normalized.substr(0, slash);
  if (slash == 0) {
    parent = "/";
  }
  return parent == normalize_path_text(folder);
}

nlohmann::json RenameDetail::to_json() const {
  return {{"id", id}, {"old", old_name}, {"new", new_name}, {"undone", undone}};
}

History::History(const std::optional<fs::path>& path_arg)
    : db_([&] {
        fs::path path = path_arg ? *path_arg : config::history_db_path();
        if (path.has_parent_path()) {
          try {
            util::create_private_directories(path.parent_path());
          } catch (const util::OsError&) {
            // Opening reports the real failure.
          }
        }
        return path;
      }()) {
  std::lock_guard lock(lock_);
  db_.exec("PRAGMA journal_mode=WAL");
  db_.begin();
  db_.exec(SCHEMA);
  std::set<std::string> columns = column_names(db_, "search_index");
  // analysed_name: the file's name when it was analysed. A rename moves the
  // row to the new path and keeps it, so a row whose path ends in it is a
  // file not renamed since. Rows written before it was kept have "".
  for (const char* column : {"proposed", "fields_json", "sig", "analysed_name"}) {
    if (!columns.count(column)) {
      db_.exec(std::string("ALTER TABLE search_index ADD COLUMN ") + column +
               " TEXT NOT NULL DEFAULT ''");
    }
  }
  std::set<std::string> batch_columns = column_names(db_, "batches");
  for (const auto& [column, type] : BATCH_COLUMNS) {
    if (!batch_columns.count(column)) {
      db_.exec(std::string("ALTER TABLE batches ADD COLUMN ") + column + " " + type);
    }
  }
  std::set<std::string> rename_columns = column_names(db_, "renames");
  for (const auto& [column, type] : RENAME_COLUMNS) {
    if (!rename_columns.count(column)) {
      db_.exec(std::string("ALTER TABLE renames ADD COLUMN ") + column + " " + type);
    }
  }
  db_.commit();
  transact([&] { settle_unfinished(); });
}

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
  Row row{s.integer(0), s.text(1), s.text(2), std::nullopt};
  if (!s.is_null(3) && !s.is_null(4)) {
    row.identity = FileIdentity{s.integer(3), s.integer(4), s.is_null(5) ? 0 : s.integer(5),
                                s.is_null(6) ? 0 : s.integer(6), s.is_null(7) ? 0 : s.integer(7)};
  }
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
  std::vector<Row> rows;
  {
    Statement s = db_.prepare(std::string("SELECT ") + ROW_COLUMNS +
                              " FROM renames WHERE pending = 1 AND undone = 0");
    while (s.step()) {
      rows.push_back(read_row(s));
    }
  }
  for (const auto& row : rows) {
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
}

void History::close() {
  std::lock_guard lock(lock_);
  db_.commit();
  statements_.clear();
  db_.close();
}

History::CachedStatement History::cached(const char* sql) {
  auto& slot = statements_[sql];
  if (!slot) {
    slot = std::make_unique<Statement>(db_.prepare(sql));
  }
  slot->reset();
  return CachedStatement(*slot);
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

void History::move_index_row(const std::string& from, const std::string& to) {
  if (from == to) {
    return;
  }
  {
    auto has = cached("SELECT 1 FROM search_index WHERE path = ?");
    has->bind(1, from);
    if (!has->step()) {
      return;
    }
  }
  ++index_writes_;
  cached("DELETE FROM search_index WHERE path = ?")->bind(1, to).run();
  cached("UPDATE search_index SET path = ? WHERE path = ?")->bind(1, to).bind(2, from).run();
}

template <typename Fn> void History::transact(Fn&& fn) {
  db_.begin();
  try {
    fn();
    db_.commit();
  } catch (...) {
    db_.rollback();
    throw;
  }
}

std::int64_t History::insert_rename(std::int64_t batch_id, const std::string& old_path,
                                    const std::string& new_path, bool pending) {
  cached("INSERT INTO renames (batch_id, old_path, new_path, pending) VALUES (?, ?, ?, ?)")
      ->bind(1, batch_id)
      .bind(2, old_path)
      .bind(3, new_path)
      .bind(4, static_cast<std::int64_t>(pending ? 1 : 0))
      .run();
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
  transact([&] {
    db_.prepare("UPDATE renames SET pending = 0 WHERE id = ?").bind(1, rename_id).run();
    std::int64_t id = rename_id;
    if (db_.changes() == 0 && batch_id != 0) {
      // Another process settled the row away while the file was moving.
      id = insert_rename(batch_id, old_path, new_path, false);
    }
    store_identity(id, new_path);
    move_index_row(old_path, new_path);
  });
}

void History::abandon_rename(std::int64_t rename_id) {
  std::lock_guard lock(lock_);
  begun_.erase(rename_id);
  db_.begin();
  db_.prepare("DELETE FROM renames WHERE id = ?").bind(1, rename_id).run();
  db_.commit();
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

std::optional<std::int64_t> History::single_integer(const char* sql) {
  std::lock_guard lock(lock_);
  Statement s = db_.prepare(sql);
  std::optional<std::int64_t> out;
  if (s.step() && !s.is_null(0)) {
    out = s.integer(0);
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

std::optional<std::string> History::revert(const Row& row) {
  if (!exists_following_links(row.new_path)) {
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
  std::lock_guard lock(lock_);
  transact([&] {
    db_.prepare("UPDATE renames SET undone = 1 WHERE id = ?").bind(1, row.id).run();
    move_index_row(row.new_path, row.old_path);
  });
  return std::nullopt;
}

UndoOutcome History::undo_batch(std::int64_t batch_id) {
  std::vector<Row> rows;
  {
    std::lock_guard lock(lock_);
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
  Statement s = db_.prepare(
      "SELECT id, old_path, new_path, undone FROM renames WHERE batch_id = ? ORDER BY id ASC");
  s.bind(1, batch_id);
  std::vector<RenameDetail> out;
  while (s.step()) {
    out.push_back(
        {s.integer(0), last_component(s.text(1)), last_component(s.text(2)), s.integer(3) != 0});
  }
  db_.commit();
  return out;
}

std::pair<bool, std::optional<std::string>> History::undo_rename(std::int64_t rename_id) {
  std::optional<Row> row;
  std::int64_t batch_id = 0;
  {
    std::lock_guard lock(lock_);
    Statement s = db_.prepare(std::string("SELECT ") + ROW_COLUMNS +
                              ", batch_id FROM renames WHERE id = ? AND undone = 0");
    s.bind(1, rename_id);
    if (s.step()) {
      row = read_row(s);
      batch_id = s.integer(8);
    }
    db_.commit();
  }
  if (!row) {
    return {false, std::string("already restored")};
  }
  if (auto problem = revert(*row)) {
    return {false, problem};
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

void History::index_file(const std::string& path, const std::string& kind,
                         const std::string& content, const std::string& profile,
                         const std::string& proposed, const std::string& fields_json,
                         const std::string& sig, Commit commit) {
  std::lock_guard lock(lock_);
  db_.begin();
  // REPLACE deletes the path's row and inserts it anew, at the end of table order.
  ++index_writes_;
  cached("INSERT OR REPLACE INTO search_index (path, kind, content, profile, indexed_at, "
         "proposed, fields_json, sig, analysed_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
      ->bind(1, path)
      .bind(2, kind)
      .bind(3, util::take(content, INDEX_CONTENT_CHARS))
      .bind(4, profile)
      .bind(5, now_seconds())
      .bind(6, proposed)
      .bind(7, fields_json)
      .bind(8, sig)
      .bind(9, last_component(path))
      .run();
  if (commit == Commit::Now) {
    db_.commit();
  }
}

void History::commit() {
  std::lock_guard lock(lock_);
  db_.commit();
}

std::uint64_t History::commit_count() {
  std::lock_guard lock(lock_);
  return db_.commits();
}

std::optional<CachedAnalysis> History::cached_analysis(const std::string& path) {
  std::lock_guard lock(lock_);
  std::optional<CachedAnalysis> out;
  {
    auto s =
        cached("SELECT profile, kind, content, fields_json, sig FROM search_index WHERE path = ?");
    s->bind(1, path);
    if (s->step()) {
      out = CachedAnalysis{s->text(0), s->text(1), s->text(2), s->text(3), s->text(4)};
    }
  }
  db_.commit();
  return out;
}

std::vector<std::optional<CachedAnalysis>>
History::cached_analyses(const std::vector<std::string>& paths) {
  std::vector<std::optional<CachedAnalysis>> out(paths.size());
  std::lock_guard lock(lock_);
  // One read transaction for all lookups, instead of one per statement. A
  // transaction already open (deferred index rows) is read within and left open.
  const bool own = !db_.in_transaction();
  db_.begin();
  {
    auto s =
        cached("SELECT profile, kind, content, fields_json, sig FROM search_index WHERE path = ?");
    for (std::size_t i = 0; i < paths.size(); ++i) {
      s->reset();
      s->bind(1, paths[i]);
      if (s->step()) {
        out[i] = CachedAnalysis{s->text(0), s->text(1), s->text(2), s->text(3), s->text(4)};
      }
    }
  }
  if (own) {
    // Nothing was written: ending the read needs no commit, and no disk sync.
    db_.rollback();
  }
  return out;
}

std::int64_t History::cached_analysis_count(const std::string& folder) {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(lock_);
    Statement s = db_.prepare("SELECT path FROM search_index WHERE fields_json != ''");
    while (s.step()) {
      paths.push_back(s.text(0));
    }
    db_.commit();
  }
  std::int64_t count = 0;
  for (const auto& p : paths) {
    if (path_is_directly_in(p, folder) && exists_following_links(p)) {
      ++count;
    }
  }
  return count;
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
      db_.prepare("UPDATE renames SET new_path = ?, old_path = ? WHERE id = ?")
          .bind(1, new_path)
          .bind(2, (new_folder / fs::path(previous_old).filename()).string())
          .bind(3, id)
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

std::int64_t History::index_count() {
  return single_integer("SELECT COUNT(*) FROM search_index").value_or(0);
}

std::pair<std::uint64_t, std::int64_t> History::index_version() {
  // data_version moves when another connection commits; this connection's
  // own writes are counted as they are made.
  return {index_writes_.load(), single_integer("PRAGMA data_version").value_or(-1)};
}

std::set<std::string> History::indexed_paths() {
  std::lock_guard lock(lock_);
  Statement s = db_.prepare("SELECT path FROM search_index");
  std::set<std::string> out;
  while (s.step()) {
    out.insert(s.text(0));
  }
  db_.commit();
  return out;
}

std::vector<IndexedFile> History::indexed_under(const std::string& folder, FileCheck check) {
  std::vector<IndexedFile> rows;
  {
    std::lock_guard lock(lock_);
    Statement s = db_.prepare(
        "SELECT path, kind, content, indexed_at, proposed FROM search_index ORDER BY rowid");
    while (s.step()) {
      std::string path = s.text(0);
      if (path_is_under(path, folder)) {
        rows.push_back(read_indexed(s));
      }
    }
    db_.commit();
  }
  if (check == FileCheck::Present) {
    std::erase_if(rows, [](const IndexedFile& f) { return !exists_following_links(f.path); });
  }
  return rows;
}

std::vector<std::string> History::analysed_in_place(const std::string& folder) {
  std::vector<std::string> out;
  {
    std::lock_guard lock(lock_);
    Statement s = db_.prepare("SELECT path, analysed_name FROM search_index "
                              "WHERE fields_json != '' AND analysed_name != '' ORDER BY rowid");
    while (s.step()) {
      std::string path = s.text(0);
      if (path_is_directly_in(path, folder) && last_component(path) == s.text(1)) {
        out.push_back(std::move(path));
      }
    }
    db_.commit();
  }
  std::erase_if(out, [](const std::string& path) { return !exists_following_links(path); });
  return out;
}

std::vector<std::string> History::indexed_folders() {
  std::vector<std::pair<std::string, double>> rows;
  {
    std::lock_guard lock(lock_);
    Statement s = db_.prepare("SELECT path, indexed_at FROM search_index ORDER BY rowid");
    while (s.step()) {
      rows.emplace_back(s.text(0), s.real(1));
    }
    db_.commit();
  }
  struct Group {
    std::string folder;
    double latest;
  };
  std::map<std::string, Group> groups;
  std::vector<std::string> order;
  // Rows of one folder mostly come together: its name is folded and looked
  // up once for the run of them.
  std::string folder;
  auto group = groups.end();
  for (const auto& [path, at] : rows) {
    const std::size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos) {
      continue;
    }
    const std::string_view parent(path.data(), slash == 0 ? 1 : slash);
    if (group == groups.end() || parent != folder) {
      folder.assign(parent);
      std::string key = util::case_fold(folder);
      group = groups.find(key);
      if (group == groups.end()) {
        group = groups.emplace(key, Group{folder, at}).first;
        order.push_back(std::move(key));
        continue;
      }
    }
    if (at > group->second.latest) {
      group->second = {folder, at};
    }
  }
  std::vector<Group> sorted;
  for (const auto& key : order) {
    sorted.push_back(groups[key]);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Group& a, const Group& b) { return a.latest > b.latest; });
  std::vector<std::string> out;
  for (const auto& g : sorted) {
    std::error_code ec;
    if (fs::is_directory(g.folder, ec)) {
      out.push_back(g.folder);
    }
  }
  return out;
}

std::int64_t History::forget_folder(const std::string& folder) {
  std::lock_guard lock(lock_);
  db_.begin();
  std::vector<std::string> doomed;
  Statement s = db_.prepare("SELECT path FROM search_index");
  while (s.step()) {
    std::string path = s.text(0);
    if (path_is_directly_in(path, folder)) {
      doomed.push_back(path);
    }
  }
  ++index_writes_;
  Statement del = db_.prepare("DELETE FROM search_index WHERE path = ?");
  for (const auto& path : doomed) {
    del.reset();
    del.bind(1, path).run();
  }
  db_.commit();
  return static_cast<std::int64_t>(doomed.size());
}

std::vector<IndexedFile> History::search_files(const std::string& query, std::size_t limit,
                                               const std::optional<std::string>& folder) {
  std::vector<std::string> terms;
  {
    std::string term;
    for (char32_t c : util::to_code_points(util::sanitize_utf8(query))) {
      if (util::is_white_space(c)) {
        if (!term.empty()) {
          terms.push_back(util::case_fold(term));
        }
        term.clear();
      } else {
        util::append_code_point(term, c);
      }
    }
    if (!term.empty()) {
      terms.push_back(util::case_fold(term));
    }
  }
  if (terms.empty()) {
    return {};
  }

  struct Meta {
    std::string path;
    std::string kind;
    double indexed_at;
    std::string proposed;
    std::optional<std::string> content; // read only when the folded text is not cached
  };
  std::vector<Meta> metas;
  {
    std::lock_guard cache_lock(search_cache_lock_);
    std::lock_guard lock(lock_);
    Statement s =
        db_.prepare("SELECT path, kind, indexed_at, proposed FROM search_index ORDER BY rowid");
    Statement content = db_.prepare("SELECT content FROM search_index WHERE path = ?");
    while (s.step()) {
      Meta m{s.text(0), s.text(1), s.real(2), s.text(3), std::nullopt};
      if (folder && !path_is_under(m.path, *folder)) {
        continue;
      }
      auto cached = search_cache_.find(m.path);
      if (cached == search_cache_.end() || cached->second.indexed_at != m.indexed_at ||
          cached->second.proposed != m.proposed) {
        content.reset();
        content.bind(1, m.path);
        m.content = content.step() ? content.text(0) : std::string();
      }
      metas.push_back(std::move(m));
    }
    db_.commit();
  }

  struct Hit {
    std::size_t meta;
    int score;
  };
  std::vector<Hit> hits;
  {
    std::lock_guard cache_lock(search_cache_lock_);
    for (std::size_t i = 0; i < metas.size(); ++i) {
      Meta& m = metas[i];
      if (m.content) {
        search_cache_[m.path] = {
            m.indexed_at, m.proposed,
            util::case_fold(last_component(m.path) + " " + m.proposed + " " + *m.content)};
      }
      const std::string& text = search_cache_[m.path].folded;
      int score = 0;
      for (const auto& t : terms) {
        score += text.find(t) != std::string::npos ? 1 : 0;
      }
      if (score > 0) {
        hits.push_back({i, score});
      }
    }
  }

  std::vector<std::string> stale;
  std::erase_if(hits, [&](const Hit& h) {
    if (exists_following_links(metas[h.meta].path)) {
      return false;
    }
    stale.push_back(metas[h.meta].path);
    return true;
  });
  for (const auto& path : stale) {
    std::lock_guard lock(lock_);
    db_.begin();
    ++index_writes_;
    db_.prepare("DELETE FROM search_index WHERE path = ?").bind(1, path).run();
    db_.commit();
  }
  if (!stale.empty()) {
    std::lock_guard cache_lock(search_cache_lock_);
    for (const auto& path : stale) {
      search_cache_.erase(path);
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
    if (a.score != b.score) {
      return a.score > b.score;
    }
    return metas[a.meta].indexed_at > metas[b.meta].indexed_at;
  });
  if (hits.size() > limit) {
    hits.resize(limit);
  }
  std::vector<IndexedFile> out;
  std::lock_guard lock(lock_);
  Statement read_content = db_.prepare("SELECT content FROM search_index WHERE path = ?");
  for (const auto& h : hits) {
    const Meta& m = metas[h.meta];
    std::string content;
    if (m.content) {
      content = *m.content;
    } else {
      read_content.reset();
      read_content.bind(1, m.path);
      content = read_content.step() ? read_content.text(0) : std::string();
    }
    out.push_back({m.path, m.kind, content, m.indexed_at, m.proposed});
  }
  db_.commit();
  return out;
}

} // namespace quillet::journal
