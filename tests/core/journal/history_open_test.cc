// Opening the history: a damaged database kept aside and a new one started,
// the tables of a new one, older tables brought up to date, files only the
// owner may read, and processes opening one profile at the same moment.

#include "core/journal/history.h"

#include <cstdio>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "core/journal/history_fixture.h"
#include "core/journal/history_open.h"
#include "core/journal/sqlite_db.h"
#include "support/temp_home.h"

namespace quillet::journal {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

// A history.db that SQLite cannot use is kept aside, byte for byte, and a
// new one takes its place; any other failure to
// open is an error, and nothing is moved.
TEST_F(HistoryTest, ADamagedDatabaseIsKeptAsideAndANewOneStarted) {
  const std::string healthy = [&] {
    const fs::path made = home() / "made.db";
    {
      History h(made);
      h.start_batch("/docs", "generic");
    }
    return read_text(made);
  }();
  std::string damaged_schema = healthy;
  // The header stays; the schema page after it does not.
  for (std::size_t i = 100; i < 1000 && i < damaged_schema.size(); ++i) {
    damaged_schema[i] = static_cast<char>(0x5a);
  }
  struct Case {
    const char* name;
    std::string bytes;
    bool damaged;
    std::size_t batches; // in the history opened
  };
  const std::vector<Case> cases = {
      {"not a database", "this is not a database, it is a shopping list", true, 0},
      {"a damaged schema page", damaged_schema, true, 0},
      {"a healthy database", healthy, false, 1},
      {"an empty file", "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config::app_dir());
    write_text(config::history_db_path(), c.bytes);
    const OpenedHistory opened = open_history();
    ASSERT_TRUE(opened.history);
    ASSERT_EQ(opened.damaged_copy.has_value(), c.damaged);
    EXPECT_EQ(opened.history->list_batches().size(), c.batches);
    opened.history->start_batch("/more", "generic");
    EXPECT_EQ(opened.history->list_batches().size(), c.batches + 1) << "the history works";
    if (c.damaged) {
      const fs::path copy = *opened.damaged_copy;
      EXPECT_EQ(copy.parent_path(), config::app_dir());
      EXPECT_EQ(copy.filename().string().rfind("history.db.damaged-", 0), 0u) << copy;
      EXPECT_EQ(read_text(copy), c.bytes) << "kept byte for byte";
      const std::string said = damaged_history_text(copy);
      EXPECT_NE(said.find(copy.string()), std::string::npos) << said;
    }
  }
  // A second damaged file on the same second gets a name of its own.
  fs::remove_all(config::app_dir());
  write_text(config::history_db_path(), "junk one");
  const auto first = open_history().damaged_copy;
  write_text(config::history_db_path(), "junk two");
  fs::remove(config::history_db_path().string() + "-wal");
  fs::remove(config::history_db_path().string() + "-shm");
  const auto second = open_history().damaged_copy;
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(read_text(*first), "junk one");
  EXPECT_EQ(read_text(*second), "junk two");

  // A folder where the file should be is not damage: refused, left alone.
  fs::remove_all(config::app_dir());
  fs::create_directories(config::history_db_path());
  EXPECT_THROW(open_history(), SqliteError);
  EXPECT_TRUE(fs::is_directory(config::history_db_path()));
}

TEST_F(HistoryTest, NewDatabaseHasThreeEmptyTablesInWalMode) {
  {
    History h;
    EXPECT_TRUE(fs::exists(config::history_db_path()));
    EXPECT_TRUE(h.list_batches().empty());
    EXPECT_EQ(h.index_count(), 0);
    EXPECT_FALSE(h.latest_batch_id());
    EXPECT_FALSE(h.has_undoable());
  }
  History again; // opening again changes nothing
  EXPECT_EQ(again.index_count(), 0);
  Database db(config::history_db_path());
  Statement s = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.text(0), "wal");
}

TEST_F(HistoryTest, OldSearchIndexGainsTheThreeColumns) {
  fs::create_directories(config::app_dir());
  {
    Database db(config::history_db_path());
    db.exec("CREATE TABLE search_index (path TEXT PRIMARY KEY, kind TEXT NOT NULL, content TEXT "
            "NOT NULL, profile TEXT NOT NULL DEFAULT '', indexed_at REAL NOT NULL)");
    db.exec("INSERT INTO search_index VALUES ('/a/x.pdf', 'text', 'hello', 'document', 1.0)");
  }
  History h;
  auto cached = h.cached_analysis("/a/x.pdf");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->content, "hello");
  EXPECT_EQ(cached->fields_json, "");
  EXPECT_EQ(cached->sig, "");
}

TEST_F(HistoryTest, RowsWrittenBeforeIdentityWasKeptUndoAsBefore) {
  fs::create_directories(config::app_dir());
  auto old_file = file("f/old.jpg", "x");
  fs::rename(old_file, path("f/old-new.jpg"));
  {
    Database db(config::history_db_path());
    db.exec("CREATE TABLE batches (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at REAL NOT "
            "NULL, folder TEXT NOT NULL, profile TEXT NOT NULL)");
    db.exec("CREATE TABLE renames (id INTEGER PRIMARY KEY AUTOINCREMENT, batch_id INTEGER NOT "
            "NULL REFERENCES batches(id), old_path TEXT NOT NULL, new_path TEXT NOT NULL, undone "
            "INTEGER NOT NULL DEFAULT 0)");
    db.exec("INSERT INTO batches (created_at, folder, profile) VALUES (1.0, '" + path("f") +
            "', 'generic')");
    db.exec("INSERT INTO renames (batch_id, old_path, new_path) VALUES (1, '" + old_file + "', '" +
            path("f/old-new.jpg") + "')");
  }
  History h;
  {
    Database db(config::history_db_path());
    Statement info = db.prepare("PRAGMA table_info(renames)");
    std::set<std::string> columns;
    while (info.step()) {
      columns.insert(info.text(1));
    }
    for (const char* column : {"pending", "file_dev", "file_ino", "file_size", "file_mtime_ns"}) {
      EXPECT_TRUE(columns.count(column)) << column;
    }
  }
  ASSERT_EQ(h.latest_undoable_batch_id(), 1) << "an old row is a finished rename, not unsettled";
  fs::remove(path("f/old-new.jpg"));
  write_text(path("f/old-new.jpg"), "replaced");
  // Nothing was recorded to tell the files apart: the old behaviour stands.
  EXPECT_EQ(h.undo_batch(1).count, 1);
  EXPECT_EQ(read_text(old_file), "replaced");
}

TEST_F(HistoryTest, DatabaseFilesAreOwnerOnly) {
  {
    History h;
    h.index_file("/x/a.pdf", "text", "private words");
    auto batch = h.start_batch("/x", "generic");
    h.record_rename(batch, "/x/a.pdf", "/x/b.pdf");
    const fs::path db = config::history_db_path();
    struct Case {
      fs::path path;
      fs::perms expected;
    };
    const Case cases[] = {{config::app_dir(), fs::perms::owner_all},
                          {db, fs::perms::owner_read | fs::perms::owner_write},
                          {db.string() + "-wal", fs::perms::owner_read | fs::perms::owner_write},
                          {db.string() + "-shm", fs::perms::owner_read | fs::perms::owner_write}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path.string());
      ASSERT_TRUE(fs::exists(c.path));
      EXPECT_EQ(fs::status(c.path).permissions() & fs::perms::mask, c.expected);
    }
  }
}

// Processes that open one profile at the same moment — the window and a
// file-manager action, or several quillet-cli calls — all get it: the first
// sets the new database up while the others wait, and their writes take
// turns instead of failing with "database is locked".
TEST_F(HistoryTest, ProcessesStartingTogetherOnAFreshProfileAllGetIt) {
  constexpr int kRounds = 4;
  constexpr int kProcesses = 6;
  constexpr int kBatches = 10;
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string db = (home() / ("fresh-" + std::to_string(round) + ".db")).string();
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(gate[1]);
        char go;
        // Every process starts when the gate opens, not one after the other.
        [[maybe_unused]] const ssize_t opened = ::read(gate[0], &go, 1);
        try {
          History h(db);
          for (int b = 0; b < kBatches; ++b) {
            const auto batch = h.start_batch("/docs", "generic");
            h.record_rename(batch, "/docs/a-" + std::to_string(p), "/docs/b-" + std::to_string(b));
          }
          h.close();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "process %d: %s\n", p, e.what());
          ::_exit(1);
        }
        ::_exit(0);
      }
      children.push_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]); // opens the gate: every read returns at once
    for (const pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      failures += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    History h(db);
    EXPECT_EQ(h.list_batches(1000).size(), static_cast<std::size_t>(kProcesses * kBatches));
  }
  EXPECT_EQ(failures, 0) << "of " << kRounds * kProcesses << " processes";
}

} // namespace
} // namespace quillet::journal
