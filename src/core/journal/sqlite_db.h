#pragma once
// Small RAII wrappers over SQLite: a connection and a prepared statement.
// Errors throw SqliteError with SQLite's message. Not thread-safe by
// themselves: the owner serialises use.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace quillet::journal {

class SqliteError : public std::runtime_error {
public:
  explicit SqliteError(const std::string& message, int code = 0)
      : std::runtime_error(message), code_(code) {}
  // SQLite's extended result code (0 when unknown).
  int code() const { return code_; }
  // True when SQLite found the file is no database, or a damaged one.
  bool damaged_file() const;

private:
  int code_;
};

class Statement;

class Database {
public:
  // Opens or creates the database; a new file is created owner-only (0600).
  explicit Database(const std::filesystem::path& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs statements that return no rows.
  void exec(const std::string& sql);
  Statement prepare(const std::string& sql);
  // Opens a write transaction unless one is open. BEGIN IMMEDIATE takes the
  // write lock at once (waiting for it like any busy lock), so a transaction
  // that reads before it writes never finds the lock taken by another
  // process when it tries to upgrade, which SQLite answers "database is
  // locked" without waiting.
  void begin();
  // Opens a read-only transaction unless one is open: other processes may
  // write meanwhile.
  void begin_read();
  // Commits whatever is open; nothing when no transaction is open.
  void commit();
  void rollback();
  bool in_transaction() const;
  std::int64_t changes() const;
  std::int64_t last_insert_id() const;
  void close();
  sqlite3* handle() const { return db_; }
  // The path it was opened with.
  const std::filesystem::path& path() const { return path_; }
  // Transactions committed on this connection so far.
  std::uint64_t commits() const { return commits_; }

private:
  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  std::uint64_t commits_ = 0;
};

class Statement {
public:
  Statement(sqlite3* db, const std::string& sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds by 1-based index; returns *this for chaining.
  Statement& bind(int index, const std::string& value);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind_blob(int index, const std::string& bytes);

  // Steps once: true when a row is ready.
  bool step();
  // Runs to completion.
  void run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  std::string text(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  bool is_null(int column) const;

private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

} // namespace quillet::journal
