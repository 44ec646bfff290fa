// Opening history.db and the connection every part of History shares.
//
// There is no migration step of its own: opening creates the tables that are
// missing and adds, with ALTER TABLE, each column a later release added to a
// table, so a database written by any earlier release opens as it is. Rows
// from before a column was kept carry its default (or NULL) and every reader
// treats that as "not known". The schema is settled in one transaction; then
// the renames an ended process left unfinished are settled by what is on disk
// (history_journal.cc).

#include "core/journal/history.h"

#include <set>
#include <string>

#include "core/config/app_dir.h"
#include "core/config/settings_store.h"
#include "core/journal/history_detail.h"
#include "core/util/fs_ops.h"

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
    // The process that journaled the row (pid and start time in clock ticks),
    // so that settling never touches a rename another process is still
    // carrying out; and the hidden copy a move across devices was writing.
    {"owner_pid", "INTEGER"},
    {"owner_start", "INTEGER"},
    {"temp_path", "TEXT"},
    // "tags": the row changed the file's extended attributes instead of its
    // name (old_path = new_path), from attrs_before to attrs_after, each a
    // JSON object of attribute name → value (null: absent).
    {"kind", "TEXT NOT NULL DEFAULT 'rename'"},
    {"attrs_before", "TEXT"},
    {"attrs_after", "TEXT"},
    // An undo moving the file back across devices: the process carrying it
    // out and the hidden copy it is writing next to the old name.
    {"undo_pid", "INTEGER"},
    {"undo_start", "INTEGER"},
    {"undo_temp_path", "TEXT"},
};

// Columns added to `batches` after its first release: the first batch of
// the same apply (NULL: the batch is its own), and the folders made for the
// batch as a JSON array.
const char* const BATCH_COLUMNS[][2] = {
    {"apply_id", "INTEGER"},
    {"made_folders", "TEXT NOT NULL DEFAULT ''"},
};

std::set<std::string> column_names(Database& db, const std::string& table) {
  std::set<std::string> columns;
  Statement info = db.prepare("PRAGMA table_info(" + table + ")");
  while (info.step()) {
    columns.insert(info.text(1));
  }
  return columns;
}

} // namespace

namespace {

fs::path database_path(const std::optional<fs::path>& path_arg) {
  fs::path path = path_arg ? *path_arg : config::history_db_path();
  if (path.has_parent_path()) {
    try {
      util::create_private_directories(path.parent_path());
    } catch (const util::OsError&) {
      // Opening reports the real failure.
    }
  }
  return path;
}

// Held while a process switches a new database to WAL and creates its
// tables: SQLite answers a second process doing the same at that moment
// "database is locked" without waiting for its busy time-out. A lock file of
// its own, because closing any descriptor of the database file itself would
// drop the locks SQLite holds on it.
std::optional<config::FileLock> lock_for_opening(const fs::path& path) {
  if (path.empty() || path == ":memory:") {
    return std::nullopt;
  }
  try {
    return std::make_optional<config::FileLock>(fs::path(path.string() + ".lock"));
  } catch (const util::OsError&) {
    return std::nullopt; // a read-only folder: opening reports the real failure
  }
}

} // namespace

History::History(const std::optional<fs::path>& path_arg) : db_(database_path(path_arg)) {
  std::lock_guard lock(lock_);
  const auto opening = lock_for_opening(db_.path());
  db_.exec("PRAGMA journal_mode=WAL");
  db_.begin();
  db_.exec(SCHEMA);
  std::set<std::string> columns = column_names(db_, "search_index");
  // analysed_name: the file's name when it was analysed. A rename moves the
  // row to the new path and keeps it, so a row whose path ends in it is a
  // file not renamed since. Rows written before it was kept have "".
  // tags: the freedesktop tags Quillet wrote on the file, found by search.
  for (const char* column : {"proposed", "fields_json", "sig", "analysed_name", "tags"}) {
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

void History::commit() {
  std::lock_guard lock(lock_);
  db_.commit();
}

std::uint64_t History::commit_count() {
  std::lock_guard lock(lock_);
  return db_.commits();
}

} // namespace quillet::journal
