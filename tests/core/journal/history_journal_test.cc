// The history's journal: batches undone whole or a rename at a time, what
// an undo refuses to move, batches listed, cleared and joined into one
// apply, and the paths a file has had.

#include "core/journal/history.h"

#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/journal/history_fixture.h"
#include "support/temp_home.h"

namespace quillet::journal {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

// Runs a History against real files in a temporary home and checks the disk as well as the
// journal's rows. A test opens a batch, renames files into it, often disturbs the disk, then
// undoes and compares counts, problem texts and contents. A batch has to be started before a
// rename can be put in it, and a disturbance has to come between the rename and the undo, because
// the undo judges the disk as it finds it then. File contents show which file is which, so two
// files swapped by mistake would not pass.
TEST_F(HistoryTest, UndoBatchRevertsInReverseOrder) {
  History h;
  auto a = file("f/a.jpg", "A"), b = file("f/b.jpg", "B"), c = file("f/c.jpg", "C");
  auto batch = h.start_batch(path("f"), "generic");
  rename_and_record(h, batch, a, path("f/b2.jpg"));
  rename_and_record(h, batch, b, path("f/a.jpg")); // reuses a's old name: order matters
  rename_and_record(h, batch, c, path("f/c2.jpg"));
  EXPECT_EQ(h.latest_undoable_batch_id(), batch);

  // Newest first, c2.jpg goes back to c.jpg, a.jpg to b.jpg, and only then b2.jpg to a.jpg. Oldest
  // first, b2.jpg would find a.jpg still held by the file that began as b.jpg.
  UndoOutcome out = h.undo_batch(batch);
  EXPECT_EQ(out.count, 3);
  EXPECT_TRUE(out.problems.empty());
  EXPECT_EQ(read_text(a), "A");
  EXPECT_EQ(read_text(b), "B");
  EXPECT_EQ(read_text(c), "C");
  auto batches = h.list_batches();
  ASSERT_EQ(batches.size(), 1u);
  // Undone rows are marked, not deleted: the batch still counts 3 renames, and a second undo finds
  // none left to revert.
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
  // A new file now holds the old name, so moving taken-new.jpg back would overwrite it.
  write_text(taken, "someone else's");

  UndoOutcome out = h.undo_batch(batch);
  EXPECT_EQ(out.count, 0);
  // Problems come in undo order, newest rename first, while batch_renames below lists the oldest
  // first; so details[1] is the row of taken.jpg.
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
  // An id with no row gets the same answer as a row already undone.
  EXPECT_EQ(h.undo_rename(999999).second, "already restored");
}

TEST_F(HistoryTest, CaseOnlyRenameCanBeUndone) {
  History h;
  auto batch = h.start_batch(path("f"), "generic");
  auto lower = file("f/photo.jpg", "P");
  // A hard link stands in for a case-insensitive volume: both names are one file.
  rename_and_record(h, batch, lower, path("f/Photo.jpg"));
  ASSERT_EQ(::link(path("f/Photo.jpg").c_str(), lower.c_str()), 0);
  // The old name exists, which would normally count as taken. It passes because both names lead to
  // the same file.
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
  // The target is resolved from the link's own folder: in f/sub it means f/target.txt, in f it
  // means a target.txt one level above, which does not exist.
  fs::create_symlink("../target.txt", path("f/sub/alias.txt"));
  rename_and_record(h, batch, path("f/sub/alias.txt"), path("f/alias.txt"));
  ASSERT_FALSE(fs::exists(path("f/alias.txt"))) << "the link dangles at its new name";

  UndoOutcome out = h.undo_batch(batch);
  EXPECT_EQ(out.count, 1);
  EXPECT_TRUE(out.problems.empty()) << out.problems.front();
  EXPECT_TRUE(fs::is_symlink(path("f/sub/alias.txt")));
  EXPECT_EQ(read_text(path("f/sub/alias.txt")), "the linked words");
  // symlink_status looks at the link itself. Plain exists() follows it, and would be false for a
  // dangling link that was still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("f/alias.txt"))));
}

// Success of statx is not enough: a file system without birth times still returns 0 and leaves
// STATX_BTIME out of stx_mask. A path that cannot be read gives false too.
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
  // The row is written before the file moves and completed after, so this covers the second way a
  // rename enters the journal.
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
  // Both old names are free, so the undo was refused for the file's identity and not for a taken
  // name.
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
    // Appending keeps the inode and the birth time, while size and modification time change.
    ASSERT_TRUE(f);
    std::fputs(", and a second thought", f);
    std::fclose(f);
  }
  EXPECT_EQ(h.undo_batch(batch).count, 1);
  EXPECT_EQ(read_text(a), "first draft, and a second thought");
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
  // The newest batch counts even when empty; the undoable lookup passes over it to the older one
  // holding a rename.
  EXPECT_EQ(h.latest_batch_id(), empty);
  EXPECT_EQ(h.latest_undoable_batch_id(), full);
  EXPECT_EQ(h.list_batches(1).size(), 1u);
}

TEST_F(HistoryTest, ClearAllNeverReusesIds) {
  History h;
  h.index_file("/x/y.pdf", "text", "content");
  auto first = h.start_batch("/f", "generic");
  // Only a row is written here; neither path has to exist on disk.
  h.record_rename(first, "/f/a", "/f/b");
  h.clear_all();
  EXPECT_TRUE(h.list_batches().empty());
  EXPECT_FALSE(h.has_undoable());
  // If numbering began again, an id kept from before the clearing would name an unrelated batch.
  EXPECT_GT(h.start_batch("/f", "generic"), first);
  EXPECT_EQ(h.index_count(), 1) << "the index is left alone";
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
  // The row said photos/x.jpg to photos/beach.jpg. After note_move the undo gives back the old
  // name in the folder where the file now lives, so it ends as archive/x.jpg.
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
  // A path that no rename leads away from is its own answer, as long as a file is there.
  EXPECT_EQ(h.current_path(path("c")), path("c"));
  fs::remove(path("c"));
  EXPECT_FALSE(h.current_path(a));

  // a → b, b → a: the walk stops at the last path not yet seen.
  auto p = file("p");
  rename_and_record(h, batch, p, path("q"));
  rename_and_record(h, batch, path("q"), p);
  // From q the second row leads to p, and p's row leads back to q, already seen, so the answer is
  // p, where the file really is.
  EXPECT_EQ(h.current_path(path("q")), p);
  EXPECT_EQ(h.current_path(path("never-renamed")), std::nullopt);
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
    // The first batch's id stands for the whole apply, so on the first round the batch is joined
    // to itself.
    h.join_apply(batches.back(), batches.front());
  }
  const std::string alone = file("j/alone.txt", "alone");
  const auto later = h.start_batch(path("j"), "generic");
  rename_and_record(h, later, alone, path("j/alone-new.txt"));
  EXPECT_EQ(h.latest_undoable_apply(), std::vector<std::int64_t>{later});
  EXPECT_EQ(h.undo_batches(h.latest_undoable_apply()).count, 1);
  // With the later apply undone, the joined one is next, its batches listed newest first.
  EXPECT_EQ(h.latest_undoable_apply(),
            (std::vector<std::int64_t>{batches[2], batches[1], batches[0]}));
  EXPECT_EQ(h.undo_batches(h.latest_undoable_apply()).count, 3);
  for (const char* dir : {"j/a", "j/b", "j/b/c"}) {
    EXPECT_EQ(read_text(path(std::string(dir) + "/x.txt")), dir);
  }
  EXPECT_FALSE(h.has_undoable());
}

} // namespace
} // namespace quillet::journal
