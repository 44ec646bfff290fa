/*
 * Opens a SQLite connection, compiles statements on it and reports failures as SqliteError. A
 * Database owns the connection and hands out Statements that borrow it; a caller binds values,
 * steps row by row, reads columns, then resets to go again. Whether a transaction is open is asked
 * of SQLite each time rather than stored, so begin, commit and rollback act only when the state
 * calls for it.
 */
#include "core/journal/sqlite_db.h"

#include <cerrno>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace quillet::journal {

namespace {

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw SqliteError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"),
                    db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM);
}

} // namespace

bool SqliteError::damaged_file() const {
  // Extended codes keep the primary code in the low byte: 267 (SQLITE_CORRUPT_VTAB) & 0xff is 11,
  // SQLITE_CORRUPT.
  const int primary = code_ & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

Database::Database(const std::filesystem::path& path) : path_(path) {
  // SQLite would create the file world-readable (0644 under the usual umask),
  // and its -wal and -shm files copy the database's mode; the journal and the
  // index hold names and contents of private files, so make it owner-only.
  if (!path.empty() && path != ":memory:") {
    // O_EXCL fails on an existing file, whose mode therefore stays as it is. A failure here is not
    // reported, since sqlite3_open_v2 meets the same path next and gives the error.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
    }
  }
  int rc =
      sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails. Its message must be copied before
    // the close, and the close must happen here because a throwing constructor gets no destructor
    // call.
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError("cannot open " + path.string() + ": " + message, code);
  }
  sqlite3_busy_timeout(db_, 5000);
}

Database::~Database() {
  close();
}

void Database::close() {
  if (db_) {
    // The v2 close defers freeing the connection until its last statement is finalized, so a
    // Statement may still be destroyed afterwards.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Database::exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw SqliteError(message, sqlite3_extended_errcode(db_));
  }
}

Statement Database::prepare(const std::string& sql) {
  return Statement(db_, sql);
}

void Database::begin() {
  // There is no nesting count: a second begin() joins the open transaction, and the first commit()
  // ends it for both.
  if (!in_transaction()) {
    exec("BEGIN IMMEDIATE");
  }
}

void Database::begin_read() {
  if (!in_transaction()) {
    exec("BEGIN");
  }
}

void Database::commit() {
  if (in_transaction()) {
    exec("COMMIT");
    // Reached only if COMMIT succeeded, because exec throws otherwise.
    ++commits_;
  }
}

void Database::rollback() {
  // SQLite rolls back by itself after some errors, such as a full disk; a further ROLLBACK would
  // then fail.
  if (in_transaction()) {
    exec("ROLLBACK");
  }
}

bool Database::in_transaction() const {
  return db_ && sqlite3_get_autocommit(db_) == 0;
}

std::int64_t Database::changes() const {
  return sqlite3_changes64(db_);
}
std::int64_t Database::last_insert_id() const {
  return sqlite3_last_insert_rowid(db_);
}

Statement::Statement(sqlite3* db, const std::string& sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    fail(db, "prepare failed");
  }
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

Statement& Statement::bind(int index, const std::string& value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may go away before
  // step().
  if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    fail(db_, "bind failed");
  }
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
    fail(db_, "bind failed");
  }
  return *this;
}

Statement& Statement::bind_blob(int index, const std::string& bytes) {
  if (sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    fail(db_, "bind failed");
  }
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) {
    fail(db_, "bind failed");
  }
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  fail(db_, "statement failed");
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset alone keeps the old values; clearing turns parameters that are not bound again
  // into NULL.
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::text(int column) const {
  // The text call comes first because it may convert the value, and the byte count must be that of
  // the converted text. NULL gives an empty string; is_null tells the two apart.
  const auto* data = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))
              : std::string();
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}
double Statement::real(int column) const {
  return sqlite3_column_double(stmt_, column);
}
bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

} // namespace quillet::journal
