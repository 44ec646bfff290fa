#include "core/journal/history.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "core/journal/history_open.h"
#include "core/journal/sqlite_db.h"
#include "support/temp_home.h"

namespace quillet::journal {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

class HistoryTest : public test_support::HomeTest {
protected:
  std::string file(const std::string& relative, const std::string& content = "x") {
    fs::path p = home() / relative;
    write_text(p, content);
    return p.string();
  }
  std::string path(const std::string& relative) { return (home() / relative).string(); }

  // Renames on disk and journals it, as the apply step does.
  void rename_and_record(History& h, std::int64_t batch, const std::string& from,
                         const std::string& to) {
    fs::rename(from, to);
    h.record_rename(batch, from, to);
  }
};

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

TEST_F(HistoryTest, UndoBatchRevertsInReverseOrder) {
  History h;
  auto a = file("f/a.jpg", "A"), b = file("f/b.jpg", "B"), c = file("f/c.jpg", "C");
  auto batch = h.start_batch(path("f"), "generic");
  rename_and_record(h, batch, a, path("f/b2.jpg"));
  rename_and_record(h, batch, b, path("f/a.jpg")); // reuses a's old name: order matters
  rename_and_record(h, batch, c, path("f/c2.jpg"));
  EXPECT_EQ(h.latest_undoable_batch_id(), batch);

  UndoOutcome out = h.undo_batch(batch);
  EXPECT_EQ(out.count, 3);
  EXPECT_TRUE(out.problems.empty());
  EXPECT_EQ(read_text(a), "A");
  EXPECT_EQ(read_text(b), "B");
  EXPECT_EQ(read_text(c), "C");
  auto batches = h.list_batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].count, 3);
  EXPECT_EQ(batches[0].undone, 3);
  EXPECT_FALSE(h.has_undoable());
  EXPECT_EQ(h.undo_batch(batch).count, 0);
}

TEST_F(HistoryTest, UndoProblemsLeaveRowsStanding) {
  History h;
  auto batch = h.start_batch(path("f"), "generic");
  auto gone = file("f/gone.jpg");
  rename_and_record(h, batch, gone, path("f/gone-new.jpg"));
  fs::remove(path("f/gone-new.jpg"));
  auto taken = file("f/taken.jpg", "mine");
  rename_and_record(h, batch, taken, path("f/taken-new.jpg"));
  write_text(taken, "someone else's");

  UndoOutcome out = h.undo_batch(batch);
  EXPECT_EQ(out.count, 0);
  EXPECT_EQ(out.problems, (std::vector<std::string>{"original name is taken again: taken.jpg",
                                                    "missing (moved or deleted?): gone-new.jpg"}));
  EXPECT_EQ(read_text(taken), "someone else's");
  EXPECT_EQ(read_text(path("f/taken-new.jpg")), "mine");
  EXPECT_TRUE(h.has_undoable());

  auto details = h.batch_renames(batch);
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(
      details[0].to_json(),
      (nlohmann::json{
          {"id", details[0].id}, {"old", "gone.jpg"}, {"new", "gone-new.jpg"}, {"undone", false}}));

  // Once the obstacle is gone, the single undo works; a second says so.
  fs::remove(taken);
  auto [ok, problem] = h.undo_rename(details[1].id);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(problem);
  EXPECT_EQ(h.undo_rename(details[1].id),
            (std::pair<bool, std::optional<std::string>>{false, "already restored"}));
  EXPECT_EQ(h.undo_rename(999999).second, "already restored");
}

TEST_F(HistoryTest, CaseOnlyRenameCanBeUndone) {
  History h;
  auto batch = h.start_batch(path("f"), "generic");
  auto lower = file("f/photo.jpg", "P");
  // A hard link stands in for a case-insensitive volume: both names are one file.
  rename_and_record(h, batch, lower, path("f/Photo.jpg"));
  ASSERT_EQ(::link(path("f/Photo.jpg").c_str(), lower.c_str()), 0);
  EXPECT_EQ(h.undo_batch(batch).count, 1);
  EXPECT_EQ(read_text(lower), "P");
}

// A relative link moved to another folder points at nothing there; it is
// still the entry the batch renamed, and undo brings it back to where it
// resolves again.
TEST_F(HistoryTest, LinkThatDanglesAtItsNewNameIsUndone) {
  History h;
  auto batch = h.start_batch(path("f"), "generic");
  file("f/target.txt", "the linked words");
  fs::create_directories(path("f/sub"));
  fs::create_symlink("../target.txt", path("f/sub/alias.txt"));
  rename_and_record(h, batch, path("f/sub/alias.txt"), path("f/alias.txt"));
  ASSERT_FALSE(fs::exists(path("f/alias.txt"))) << "the link dangles at its new name";

  UndoOutcome out = h.undo_batch(batch);
  EXPECT_EQ(out.count, 1);
  EXPECT_TRUE(out.problems.empty()) << out.problems.front();
  EXPECT_TRUE(fs::is_symlink(path("f/sub/alias.txt")));
  EXPECT_EQ(read_text(path("f/sub/alias.txt")), "the linked words");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("f/alias.txt"))));
}

bool file_system_keeps_birth_times(const std::string& path) {
  struct statx st {};
  return ::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &st) == 0 && (st.stx_mask & STATX_BTIME);
}

TEST_F(HistoryTest, UndoNeverMovesADifferentFileThatTookTheName) {
  History h;
  auto batch = h.start_batch(path("f"), "generic");
  auto original = file("f/report.pdf", "the renamed file");
  rename_and_record(h, batch, original, path("f/2024_report.pdf"));
  auto begun = file("f/begun.pdf", "renamed through begin and finish");
  auto id = h.begin_rename(batch, begun, path("f/begun-new.pdf"));
  fs::rename(begun, path("f/begun-new.pdf"));
  h.finish_rename(id, begun, path("f/begun-new.pdf"));
  for (const char* renamed : {"f/2024_report.pdf", "f/begun-new.pdf"}) {
    fs::remove(path(renamed));
    write_text(path(renamed), "an unrelated file saved later under the same name");
  }

  UndoOutcome out = h.undo_batch(batch);
  EXPECT_EQ(out.count, 0);
  EXPECT_EQ(out.problems,
            (std::vector<std::string>{"missing (a different file has its name now): begun-new.pdf",
                                      "missing (a different file has its name now): "
                                      "2024_report.pdf"}));
  EXPECT_FALSE(fs::exists(original));
  EXPECT_FALSE(fs::exists(begun));
  EXPECT_EQ(read_text(path("f/2024_report.pdf")),
            "an unrelated file saved later under the same name");
  EXPECT_TRUE(h.has_undoable()) << "the rows stay standing";
}

TEST_F(HistoryTest, UndoFollowsTheFileNotItsContent) {
  History h;
  auto batch = h.start_batch(path("f"), "generic");
  auto a = file("f/a.txt", "first draft");
  rename_and_record(h, batch, a, path("f/notes.txt"));
  if (!file_system_keeps_birth_times(path("f/notes.txt"))) {
    GTEST_SKIP() << "without birth times an edited file cannot be told from a new one";
  }
  {
    // Edited in place: same file, new size and time.
    FILE* f = std::fopen(path("f/notes.txt").c_str(), "a");
    ASSERT_TRUE(f);
    std::fputs(", and a second thought", f);
    std::fclose(f);
  }
  EXPECT_EQ(h.undo_batch(batch).count, 1);
  EXPECT_EQ(read_text(a), "first draft, and a second thought");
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

TEST_F(HistoryTest, RenamesBegunButNotFinishedAreSettledOnOpen) {
  const std::string db = path("settle.db");
  auto moved = file("f/moved.txt", "M");
  auto stayed = file("f/stayed.txt", "S");
  auto vanished = file("f/vanished.txt", "V");
  std::int64_t batch = 0;
  {
    // A process that stopped between journaling and finishing each rename.
    History crashed(db);
    crashed.index_file(moved, "text", "moved content");
    batch = crashed.start_batch(path("f"), "generic");
    crashed.begin_rename(batch, moved, path("f/moved-new.txt"));
    fs::rename(moved, path("f/moved-new.txt"));
    crashed.begin_rename(batch, stayed, path("f/stayed-new.txt"));
    crashed.begin_rename(batch, vanished, path("f/vanished-new.txt"));
    fs::remove(vanished);
  }
  History h(db);
  auto rows = h.batch_renames(batch);
  ASSERT_EQ(rows.size(), 1u) << "renames that never happened are dropped";
  EXPECT_EQ(rows[0].new_name, "moved-new.txt");
  EXPECT_TRUE(h.cached_analysis(path("f/moved-new.txt"))) << "its index row followed the file";
  UndoOutcome out = h.undo_batch(batch);
  EXPECT_EQ(out.count, 1);
  EXPECT_TRUE(out.problems.empty());
  EXPECT_EQ(read_text(moved), "M");
  EXPECT_EQ(read_text(stayed), "S");
  EXPECT_FALSE(h.has_undoable());
}

TEST_F(HistoryTest, ARenameStillRunningWhenAnotherProcessSettlesIsKept) {
  const std::string db = path("busy.db");
  auto big = file("f/big.mov", "B");
  History applying(db);
  auto batch = applying.start_batch(path("f"), "generic");
  auto id = applying.begin_rename(batch, big, path("f/holiday.mov"));
  // It sees the file still at its old name, and leaves the row to the
  // History that is carrying the rename out.
  History opened_meanwhile(db);
  EXPECT_EQ(opened_meanwhile.batch_renames(batch).size(), 1u);
  fs::rename(big, path("f/holiday.mov"));
  applying.finish_rename(id, big, path("f/holiday.mov"));
  auto rows = opened_meanwhile.batch_renames(batch);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].new_name, "holiday.mov");
  EXPECT_EQ(opened_meanwhile.undo_batch(batch).count, 1);
  EXPECT_EQ(read_text(big), "B");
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

TEST_F(HistoryTest, EmptyBatchIsListedButNeverUndoable) {
  History h;
  auto full = h.start_batch("/f", "generic");
  auto a = file("a.txt");
  rename_and_record(h, full, a, path("b.txt"));
  auto empty = h.start_batch("/f", "document");
  auto batches = h.list_batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].id, empty);
  EXPECT_EQ(batches[0].count, 0);
  EXPECT_EQ(batches[0].profile, "document");
  EXPECT_EQ(h.latest_batch_id(), empty);
  EXPECT_EQ(h.latest_undoable_batch_id(), full);
  EXPECT_EQ(h.list_batches(1).size(), 1u);
}

TEST_F(HistoryTest, ClearAllNeverReusesIds) {
  History h;
  h.index_file("/x/y.pdf", "text", "content");
  auto first = h.start_batch("/f", "generic");
  h.record_rename(first, "/f/a", "/f/b");
  h.clear_all();
  EXPECT_TRUE(h.list_batches().empty());
  EXPECT_FALSE(h.has_undoable());
  EXPECT_GT(h.start_batch("/f", "generic"), first);
  EXPECT_EQ(h.index_count(), 1) << "the index is left alone";
}

TEST_F(HistoryTest, RenamesCarryTheIndexRowAndReplaceAStaleOne) {
  History h;
  auto a = file("f/a.pdf");
  h.index_file(a, "text", "alpha", "document", "a-proposed", "{\"x\":1}", "sig1");
  h.index_file(path("f/b.pdf"), "text", "stale row of a file long gone");
  auto batch = h.start_batch(path("f"), "document");
  rename_and_record(h, batch, a, path("f/b.pdf"));
  EXPECT_FALSE(h.cached_analysis(a));
  auto moved = h.cached_analysis(path("f/b.pdf"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->content, "alpha");
  EXPECT_EQ(moved->sig, "sig1");
  EXPECT_EQ(h.index_count(), 1);

  h.undo_batch(batch);
  EXPECT_TRUE(h.cached_analysis(a));
  EXPECT_FALSE(h.cached_analysis(path("f/b.pdf")));
}

TEST_F(HistoryTest, NoteMoveRebasesTheJournal) {
  History h;
  auto x = file("photos/x.jpg");
  h.index_file(path("photos/beach.jpg"), "image", "sand");
  auto batch = h.start_batch(path("photos"), "generic");
  rename_and_record(h, batch, x, path("photos/beach.jpg"));
  fs::create_directories(home() / "archive");
  fs::rename(path("photos/beach.jpg"), path("archive/beach.jpg"));
  h.note_move(path("photos/beach.jpg"), path("archive/beach.jpg"));

  EXPECT_TRUE(h.cached_analysis(path("archive/beach.jpg")));
  EXPECT_EQ(h.undo_batch(batch).count, 1);
  EXPECT_TRUE(fs::exists(path("archive/x.jpg")));
  EXPECT_FALSE(fs::exists(path("photos/x.jpg")));
}

TEST_F(HistoryTest, CurrentPathFollowsRenamesAndStopsAtCycles) {
  History h;
  auto a = file("a");
  auto batch = h.start_batch(path(""), "generic");
  rename_and_record(h, batch, a, path("b"));
  rename_and_record(h, batch, path("b"), path("c"));
  EXPECT_EQ(h.current_path(a), path("c"));
  EXPECT_EQ(h.current_path(path("c")), path("c"));
  fs::remove(path("c"));
  EXPECT_FALSE(h.current_path(a));

  // a → b, b → a: the walk stops at the last path not yet seen.
  auto p = file("p");
  rename_and_record(h, batch, p, path("q"));
  rename_and_record(h, batch, path("q"), p);
  EXPECT_EQ(h.current_path(path("q")), p);
  EXPECT_EQ(h.current_path(path("never-renamed")), std::nullopt);
}

TEST_F(HistoryTest, FoldersUnderAndDirectlyIn) {
  History h;
  auto direct = file("a/b/x.pdf"), deeper = file("a/b/c/y.pdf"), sibling = file("a/bc/z.pdf");
  for (const auto& p : {direct, deeper, sibling}) {
    h.index_file(p, "text", "invoice", "", "", "{}", "s");
  }
  std::vector<std::string> under;
  for (const auto& f : h.indexed_under(path("a/b") + "/")) {
    under.push_back(f.path);
  }
  EXPECT_EQ(under, (std::vector<std::string>{direct, deeper}));
  EXPECT_EQ(h.cached_analysis_count(path("a//b/.")), 1);
  auto results = h.search_files("invoice", 200, path("a/b"));
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(h.forget_folder(path("a/b")), 1);
  EXPECT_EQ(h.index_count(), 2);
  EXPECT_TRUE(h.indexed_under(path("nowhere")).empty());
}

TEST_F(HistoryTest, IndexedFoldersAreCaseFoldedAndNewestFirst) {
  History h;
  fs::create_directories(home() / "Downloads");
  fs::create_directories(home() / "downloads");
  fs::create_directories(home() / "Other");
  h.index_file(path("Downloads/a.pdf"), "text", "a");
  h.index_file(path("Other/b.pdf"), "text", "b");
  h.index_file(path("downloads/c.pdf"), "text", "c");
  h.index_file("relative/d.pdf", "text", "d");
  h.index_file(path("Gone/e.pdf"), "text", "e");
  EXPECT_EQ(h.indexed_folders(), (std::vector<std::string>{path("downloads"), path("Other")}));
  h.forget_folder(path("downloads"));
  EXPECT_EQ(h.indexed_folders(), (std::vector<std::string>{path("Other"), path("Downloads")}));
}

TEST_F(HistoryTest, SearchRanksCleansStaleRowsAndFoldsCase) {
  History h;
  auto both = file("s/both.pdf"), one = file("s/one.pdf"), newer = file("s/newer.pdf");
  auto gone = file("s/gone.pdf"), german = file("s/de.txt");
  h.index_file(both, "text", "Invoice from ACME");
  h.index_file(one, "text", "an invoice");
  h.index_file(newer, "text", "another INVOICE");
  h.index_file(gone, "text", "invoice acme");
  h.index_file(german, "text", "Die Straße");
  fs::remove(gone);

  auto names = [](const std::vector<IndexedFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) {
      out.push_back(fs::path(f.path).filename().string());
    }
    return out;
  };
  EXPECT_EQ(names(h.search_files("invoice acme")),
            (std::vector<std::string>{"both.pdf", "newer.pdf", "one.pdf"}));
  EXPECT_EQ(h.index_count(), 4) << "the stale row was deleted";
  EXPECT_EQ(names(h.search_files("voice")).size(), 3u);
  EXPECT_EQ(names(h.search_files("STRASSE")), (std::vector<std::string>{"de.txt"}));
  EXPECT_TRUE(h.search_files(" \t ").empty());
  EXPECT_EQ(h.search_files("invoice", 1).size(), 1u);
  EXPECT_EQ(names(h.search_files("newer")), (std::vector<std::string>{"newer.pdf"}))
      << "the file name is searched";

  // A re-indexed row is searched with its new content, not a stale cached fold.
  h.index_file(one, "text", "a receipt");
  EXPECT_EQ(names(h.search_files("receipt")), (std::vector<std::string>{"one.pdf"}));
  auto found = h.search_files("receipt");
  EXPECT_EQ(found[0].content, "a receipt");
}

TEST_F(HistoryTest, ContentIsCutTo4000Characters) {
  History h;
  std::string long_text;
  for (int i = 0; i < 5000; ++i) {
    long_text += "\u00e9";
  }
  h.index_file("/x", "text", long_text);
  EXPECT_EQ(h.cached_analysis("/x")->content.size(), 8000u);
}

TEST_F(HistoryTest, DeferredIndexWritesCommitWithTheNextOperation) {
  {
    History h;
    h.index_file("/a", "text", "a", "", "", "", "", Commit::Deferred);
    h.index_file("/b", "text", "b", "", "", "", "", Commit::Deferred);
    h.commit();
    h.index_file("/c", "text", "c", "", "", "", "", Commit::Deferred);
    h.has_undoable(); // any other operation commits too
  }
  History reopened;
  EXPECT_EQ(reopened.index_count(), 3);
}

TEST_F(HistoryTest, ConcurrentWritersAndASearcherLoseNothing) {
  History h;
  constexpr int kRows = 300;
  for (int i = 0; i < kRows; ++i) {
    file("idx/" + std::to_string(i)); // real files, so the search keeps their rows
  }
  std::thread indexer([&] {
    for (int i = 0; i < kRows; ++i) {
      h.index_file(path("idx/" + std::to_string(i)), "text", "needle " + std::to_string(i), "", "",
                   "", "", i % 10 ? Commit::Deferred : Commit::Now);
    }
    h.commit();
  });
  std::thread journaler([&] {
    auto batch = h.start_batch("/j", "generic");
    for (int i = 0; i < kRows; ++i) {
      h.record_rename(batch, "/j/a" + std::to_string(i), "/j/b" + std::to_string(i));
    }
  });
  std::thread searcher([&] {
    for (int i = 0; i < 30; ++i) {
      h.search_files("needle");
    }
  });
  indexer.join();
  journaler.join();
  searcher.join();
  EXPECT_EQ(h.index_count(), kRows);
  EXPECT_EQ(h.list_batches()[0].count, kRows);
}

TEST_F(HistoryTest, KilledMidBatchEveryRenameOnDiskIsJournaledAndUndoable) {
  const fs::path folder = home() / "crash";
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) {
    write_text(folder / ("file-" + std::to_string(i) + ".txt"), std::to_string(i));
  }
  const std::string db = (home() / "crash.db").string();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(QUILLET_JOURNAL_CRASH_CHILD, "journal_crash_child", db.c_str(), folder.c_str(),
            std::to_string(kFiles).c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* lines = ::fdopen(out[0], "r");
  char buf[64];
  int renamed = 0;
  while (renamed < 20 && std::fgets(buf, sizeof buf, lines)) {
    ++renamed;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::fclose(lines);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished before it was killed";

  std::set<std::string> renamed_on_disk;
  for (int i = 0; i < kFiles; ++i) {
    if (fs::exists(folder / ("renamed-" + std::to_string(i) + ".txt"))) {
      renamed_on_disk.insert((folder / ("renamed-" + std::to_string(i) + ".txt")).string());
    }
  }
  ASSERT_GE(renamed_on_disk.size(), 20u);
  ASSERT_LT(renamed_on_disk.size(), static_cast<std::size_t>(kFiles));

  History h(db);
  auto batch = h.latest_undoable_batch_id();
  ASSERT_TRUE(batch);
  std::set<std::string> journaled;
  for (const auto& d : h.batch_renames(*batch)) {
    journaled.insert((folder / d.new_name).string());
  }
  for (const auto& p : renamed_on_disk) {
    EXPECT_TRUE(journaled.count(p)) << p << " was renamed but not journaled";
  }
  UndoOutcome undo = h.undo_batch(*batch);
  EXPECT_EQ(undo.count, static_cast<int>(renamed_on_disk.size()));
  // At most the one rename in flight was journaled without happening.
  EXPECT_LE(undo.problems.size(), 1u);
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(read_text(folder / ("file-" + std::to_string(i) + ".txt")), std::to_string(i));
  }
}

// The journal's crash child started with `args`, once it says it has halted
// where it was told to (halted() is false when it ended on its own first);
// killed with SIGKILL by kill() or at the latest when this goes.
class HaltedChild {
public:
  explicit HaltedChild(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::vector<char*> argv = {const_cast<char*>("journal_crash_child")};
      for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
      }
      argv.push_back(nullptr);
      ::execv(QUILLET_JOURNAL_CRASH_CHILD, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    char buf[64];
    while (!halted_ && std::fgets(buf, sizeof buf, lines)) {
      halted_ = std::string(buf) == "halted\n";
    }
    std::fclose(lines);
  }
  ~HaltedChild() { kill(); }
  HaltedChild(const HaltedChild&) = delete;
  HaltedChild& operator=(const HaltedChild&) = delete;

  bool halted() const { return halted_; }
  // True when the child was still running and is gone now.
  bool kill() {
    if (pid_ <= 0) {
      return false;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFSIGNALED(status);
  }

private:
  pid_t pid_ = 0;
  bool halted_ = false;
};

bool kill_child_when_halted(const std::vector<std::string>& args) {
  HaltedChild child(args);
  return child.halted() && child.kill();
}

std::map<std::string, std::string> contents_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    out[entry.path().filename().string()] = read_text(entry.path());
  }
  return out;
}

// An apply killed at any step of a swap (a hop aside, then two renames):
// opening History puts a file left set aside back, turning back the part of
// the swap that took its name, so no file stays hidden and one undo, where
// there is anything to undo, gives both their names back.
TEST_F(HistoryTest, AnApplyKilledMidSwapLeavesNoFileSetAside) {
  const std::map<std::string, std::string> before = {{"a.txt", "A"}, {"b.txt", "B"}};
  const std::map<std::string, std::string> swapped = {{"a.txt", "B"}, {"b.txt", "A"}};
  struct Case {
    const char* stop; // where the apply is killed: around the K-th rename on disk
    std::map<std::string, std::string> after_open;
  };
  const std::vector<Case> cases = {
      {"before-1", before}, // the hop aside journaled, not made
      {"after-1", before},  // set aside, its row not finished
      {"before-2", before}, // set aside, the next rename journaled
      {"after-2", before},  // the other file took its name
      {"before-3", before}, // its own rename journaled, not made
      {"after-3", swapped}, // the swap turned, its row not finished
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop);
    const fs::path folder = home() / (std::string("swap-") + c.stop);
    for (const auto& [name, content] : before) {
      write_text(folder / name, content);
    }
    const std::string db = (home() / (std::string(c.stop) + ".db")).string();
    ASSERT_TRUE(kill_child_when_halted({"swap", db, folder.string(), c.stop}));
    History h(db);
    EXPECT_EQ(contents_of(folder), c.after_open) << "no file is left hidden";
    const auto apply = h.latest_undoable_apply();
    if (c.after_open == before) {
      EXPECT_TRUE(apply.empty()) << "nothing is left to undo";
      continue;
    }
    EXPECT_EQ(h.undo_batches(apply).count, 2);
    EXPECT_EQ(contents_of(folder), before);
  }
}

// While the apply that set a file aside is still running (in another
// process), a History opened meanwhile leaves the file, the hop and the
// rename in flight to it; once that process is gone, the next one settles.
TEST_F(HistoryTest, AFileSetAsideByARunningApplyIsLeftToIt) {
  const fs::path folder = home() / "running";
  write_text(folder / "a.txt", "A");
  write_text(folder / "b.txt", "B");
  const std::string db = (home() / "running.db").string();
  HaltedChild child({"swap", db, folder.string(), "after-2"});
  ASSERT_TRUE(child.halted());
  const auto mid_swap = contents_of(folder);
  ASSERT_EQ(mid_swap.size(), 2u);
  ASSERT_EQ(mid_swap.at("a.txt"), "B");
  {
    History meanwhile(db);
    EXPECT_EQ(contents_of(folder), mid_swap) << "the running apply's files are not touched";
    ASSERT_TRUE(meanwhile.latest_batch_id());
    EXPECT_EQ(meanwhile.batch_renames(*meanwhile.latest_batch_id()).size(), 2u);
  }
  ASSERT_TRUE(child.kill());
  History after(db);
  EXPECT_EQ(contents_of(folder),
            (std::map<std::string, std::string>{{"a.txt", "A"}, {"b.txt", "B"}}));
}

// Undoing only the last step of a swap (the file's rename from where it
// waited) would put that file back under the hidden name: instead the swap
// is turned back whole, and no file stays hidden.
TEST_F(HistoryTest, UndoingTheLastStepOfASwapAloneLeavesNoFileHidden) {
  History h;
  const fs::path dir = home() / "swap";
  const std::string a = file("swap/a.txt", "A");
  const std::string b = file("swap/b.txt", "B");
  const std::string aside = (dir / (std::string(SET_ASIDE_PREFIX) + "1-0")).string();
  const auto batch = h.start_batch(dir.string(), "generic");
  rename_and_record(h, batch, a, aside);
  rename_and_record(h, batch, b, a);
  rename_and_record(h, batch, aside, b);
  ASSERT_EQ(contents_of(dir), (std::map<std::string, std::string>{{"a.txt", "B"}, {"b.txt", "A"}}));
  const auto rows = h.batch_renames(batch);
  ASSERT_EQ(rows.size(), 3u);
  auto [ok, problem] = h.undo_rename(rows[2].id);
  EXPECT_TRUE(ok) << problem.value_or("");
  EXPECT_EQ(contents_of(dir), (std::map<std::string, std::string>{{"a.txt", "A"}, {"b.txt", "B"}}));
  EXPECT_FALSE(h.has_undoable());
}

// The batches of one run joined into one apply: one undo takes them all,
// and a later apply of its own is undone first, alone.
TEST_F(HistoryTest, JoinedBatchesAreUndoneAsOneApply) {
  History h;
  std::vector<std::int64_t> batches;
  for (const char* dir : {"j/a", "j/b", "j/b/c"}) {
    const std::string from = file(std::string(dir) + "/x.txt", dir);
    batches.push_back(h.start_batch(path(dir), "generic"));
    rename_and_record(h, batches.back(), from, path(std::string(dir) + "/y.txt"));
    h.join_apply(batches.back(), batches.front());
  }
  const std::string alone = file("j/alone.txt", "alone");
  const auto later = h.start_batch(path("j"), "generic");
  rename_and_record(h, later, alone, path("j/alone-new.txt"));
  EXPECT_EQ(h.latest_undoable_apply(), std::vector<std::int64_t>{later});
  EXPECT_EQ(h.undo_batches(h.latest_undoable_apply()).count, 1);
  EXPECT_EQ(h.latest_undoable_apply(),
            (std::vector<std::int64_t>{batches[2], batches[1], batches[0]}));
  EXPECT_EQ(h.undo_batches(h.latest_undoable_apply()).count, 3);
  for (const char* dir : {"j/a", "j/b", "j/b/c"}) {
    EXPECT_EQ(read_text(path(std::string(dir) + "/x.txt")), dir);
  }
  EXPECT_FALSE(h.has_undoable());
}

// A move to another file system killed part-way: the hidden copy is
// journaled with the row, and goes when the row is settled, by a History
// opened afterwards or by an undo in one open all along; so does a finished
// copy that had its name already while the source was still there. The
// file stays where it was, once.
TEST_F(HistoryTest, AMoveKilledMidCopyLeavesNoCopyBehind) {
  struct Case {
    const char* stop;
    const char* settled_by;
  };
  const std::vector<Case> cases = {
      {"mid-copy", "opening"},
      {"mid-copy", "undo"},
      {"published", "opening"},
      {"published", "undo"},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.stop) + "-" + c.settled_by;
    SCOPED_TRACE(name);
    const fs::path from = home() / name / "from";
    const fs::path to = home() / name / "to";
    const std::string big(3 << 20, 'x'); // several writes of the copy
    write_text(from / "big.bin", big);
    fs::create_directories(to);
    const std::string db = (home() / name / "history.db").string();
    std::optional<History> open_all_along;
    if (std::string(c.settled_by) == "undo") {
      open_all_along.emplace(db);
    }
    ASSERT_TRUE(kill_child_when_halted({"copy", db, from.string(), to.string(), c.stop}));
    ASSERT_EQ(std::distance(fs::directory_iterator(to), fs::directory_iterator()), 1)
        << "the kill left a copy";
    if (open_all_along) {
      const auto batch = open_all_along->latest_undoable_batch_id();
      ASSERT_TRUE(batch);
      EXPECT_EQ(open_all_along->undo_batch(*batch).count, 0) << "the move never happened";
    } else {
      History h(db);
      EXPECT_FALSE(h.has_undoable()) << "the move never happened";
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(to), fs::directory_iterator()), 0)
        << "no copy is left";
    EXPECT_EQ(read_text(from / "big.bin"), big);
  }
}

// An undo moving a file back from another file system killed part-way: the
// hidden copy it was writing next to the old name is journaled, left alone
// while the undo runs, and goes when the row is settled after, as does a
// copy that had the old name already; the rename stays undoable, and the
// next undo brings the file back once.
TEST_F(HistoryTest, AnUndoKilledMidCopyLeavesNoCopyBehind) {
  for (const char* stop : {"mid-copy", "published"}) {
    SCOPED_TRACE(stop);
    const fs::path from = home() / ("undo-" + std::string(stop)) / "from";
    const fs::path to = home() / ("undo-" + std::string(stop)) / "to";
    const std::string big(3 << 20, 'x');
    write_text(from / "big.bin", big);
    fs::create_directories(to);
    const std::string db = (from.parent_path() / "history.db").string();
    HaltedChild child({"undo-copy", db, from.string(), to.string(), stop});
    ASSERT_TRUE(child.halted());
    {
      History meanwhile(db);
      EXPECT_EQ(std::distance(fs::directory_iterator(from), fs::directory_iterator()), 1)
          << "the running undo's copy is left to it";
    }
    ASSERT_TRUE(child.kill());
    History h(db);
    EXPECT_EQ(std::distance(fs::directory_iterator(from), fs::directory_iterator()), 0)
        << "no copy is left";
    EXPECT_EQ(read_text(to / "big.bin"), big) << "the file stays where the rename put it";
    const auto batch = h.latest_undoable_batch_id();
    ASSERT_TRUE(batch) << "the undo never happened";
    EXPECT_EQ(h.undo_batch(*batch).count, 1);
    EXPECT_EQ(read_text(from / "big.bin"), big);
    EXPECT_FALSE(fs::exists(to / "big.bin"));
  }
}

TEST(PathTests, UnderAndDirectlyIn) {
  struct Case {
    std::string path;
    std::string folder;
    bool under;
    bool directly;
  };
  const Case cases[] = {
      {"/a/b/c/d.pdf", "/a/b", true, false},
      {"/a/bc/d.pdf", "/a/b", false, false},
      {"/a/b/x.pdf", "/a/b/", true, true},
      {"/a//b/./x.pdf", "/a/b", true, true},
      {"/a/b", "/a/b", true, false},
      {"/x.pdf", "/", true, true},
      {"rel/x.pdf", "/rel", false, false},
      {"/a", "/a/b", false, false},
      {"/a/b/./c.pdf", "/a/./b//", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.folder);
    EXPECT_EQ(path_is_under(c.path, c.folder), c.under);
    EXPECT_EQ(path_is_directly_in(c.path, c.folder), c.directly);
  }
}

} // namespace
} // namespace quillet::journal

namespace quillet::journal {
namespace {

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
        (void)::read(gate[0], &go, 1);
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
