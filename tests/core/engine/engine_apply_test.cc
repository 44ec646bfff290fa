// The engine's apply: renames in place and into a folder, what it refuses
// and why, stops, swaps, cycles and chains, and a journal failing part-way.

#include "core/engine/engine.h"

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/engine/engine_fixture.h"
#include "core/journal/sqlite_db.h"
#include "core/util/cancel.h"
#include "core/util/file_systems.h"
#include "core/util/fs_ops.h"
#include "core/util/unicode.h"
#include "support/temp_home.h"

namespace quillet::engine {
namespace {

namespace fs = std::filesystem;
using test_support::repeat;
using test_support::write_text;

// Runs Engine::apply on files under home() and holds three accounts of the outcome against each
// other: the ApplyResult, what is in the folder, and the rows in the journal. Apply takes the
// proposals by reference and may rewrite new_name to make it unique, so the tests read the
// proposals again afterwards. Stops come from a CancelScope, while failing journals and foreign
// file systems come from the process-wide hooks util::rename_calls() and util::fs_probe(), which a
// test must put back before the next one runs.
TEST_F(EngineTest, ApplyMovesRenamesAndJournals) {
  const fs::path dest = home() / "out";
  write_text(dest / "A.JPG", "existing");
  auto a = file("a.jpg", "a");
  auto b = file("b.txt", "b");
  auto c = file("c.txt", "c");
  auto same = file("same.txt", "s");
  std::vector<RenameProposal> proposals = {
      {.path = a, .new_name = "a.jpg"},
      {.path = b, .new_name = "bee.txt"},
      {.path = c, .new_name = "c.txt", .approved = false},
      {.path = same, .new_name = "same.txt"},
  };
  // The tilde form has to reach the same folder as dest, so apply expands it before moving
  // anything.
  ApplyResult moved = engine_->apply(proposals, "generic", "~/out");
  ASSERT_TRUE(moved.batch_id);
  // Three of the four: c.txt is not approved and stays where it is.
  EXPECT_EQ(moved.renamed, 3);
  // A.JPG differs from a.jpg only in case and still counts as taken. The unique name is written
  // back into the proposal, where the caller finds it.
  EXPECT_EQ(*proposals[0].new_name, "a-2.jpg");
  EXPECT_EQ(test_support::read_text(dest / "a-2.jpg"), "a");
  EXPECT_EQ(test_support::read_text(dest / "A.JPG"), "existing");
  EXPECT_TRUE(fs::exists(dest / "same.txt")) << "a destination moves even an unchanged name";
  EXPECT_TRUE(fs::exists(c));
  EXPECT_EQ(history_->batch_renames(*moved.batch_id).size(), 3u);

  // Already in the destination: x.jpg → y.jpg frees x.jpg for a later file.
  write_text(dest / "x.jpg", "x");
  auto other = file("x.jpg", "other x");
  // The third entry asks for the name and folder it already has, so three proposals give two
  // renames. The second keeps x.jpg without a suffix only because the first has given that name
  // up.
  std::vector<RenameProposal> second = {{.path = (dest / "x.jpg").string(), .new_name = "y.jpg"},
                                        {.path = other, .new_name = "x.jpg"},
                                        {.path = (dest / "y.jpg").string(), .new_name = "y.jpg"}};
  std::vector<RenameProposal> again = {
      {.path = (dest / "a-2.jpg").string(), .new_name = "a-2.jpg"}};
  // With nothing to move, the result carries no batch id.
  EXPECT_FALSE(engine_->apply(again, "generic", dest.string()).batch_id) << "already there";
  ApplyResult r2 = engine_->apply(second, "generic", dest.string());
  EXPECT_EQ(r2.renamed, 2);
  EXPECT_EQ(*second[1].new_name, "x.jpg");
  EXPECT_EQ(test_support::read_text(dest / "x.jpg"), "other x");
}

TEST_F(EngineTest, ApplyInPlaceRefusesATakenTargetAndGoesOn) {
  auto a = file("a.txt", "a");
  auto b = file("b.txt", "b");
  std::vector<RenameProposal> proposals = {{.path = a, .new_name = "late.txt"},
                                           {.path = b, .new_name = "bee.txt"}};
  // The target is taken only after the proposals exist, so the check has to happen in apply. In
  // place, a taken name is refused; it is not given a "-2" as it would be in a destination folder.
  file("late.txt", "arrived after planning");
  ApplyResult result = engine_->apply(proposals, "generic");
  EXPECT_EQ(result.renamed, 1);
  ASSERT_EQ(result.failed.size(), 1u);
  EXPECT_EQ(result.failed[0].second, "refusing to overwrite existing file: late.txt");
  EXPECT_EQ(test_support::read_text(home() / "in/late.txt"), "arrived after planning");
  // The refused file leaves no row, so an undo has only bee.txt to reverse.
  auto journal = history_->batch_renames(*result.batch_id);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].new_name, "bee.txt");

  // Neither entry is work to do: the first keeps its name, the second carries an error and no new
  // name. The batch count below must therefore stay at one.
  std::vector<RenameProposal> nothing = {{.path = a, .new_name = "a.txt"},
                                         {.path = b, .error = "failed"}};
  EXPECT_FALSE(engine_->apply(nothing, "generic").batch_id);
  EXPECT_EQ(history_->list_batches().size(), 1u);

  EXPECT_EQ(engine_->undo_last().count, 1);
  // The only batch is already undone, so a second undo returns a count of 0 and one problem in
  // words.
  auto none = engine_->undo_last();
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.problems, std::vector<std::string>{"nothing to undo"});
}

TEST_F(EngineTest, StoppingAnApplyFinishesTheFileInHandAndKeepsItUndoable) {
  struct Case {
    const char* name;
    int stop_after_checks; // the cancel test answers true from this call on
    int renamed;
  };
  // The numbers rest on apply asking once before each file. With 2, the first question is answered
  // false and a.txt is renamed, the second is answered true and b, c and d stay. With 100, four
  // files never get that far.
  const Case cases[] = {
      {"stopped before it starts", 1, 0},
      {"stopped after the first file", 2, 1},
      {"stopped after the second file", 3, 2},
      {"never stopped", 100, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has a folder of its own, so files renamed by one row cannot take the names of the
    // next.
    const fs::path dir = home() / c.name;
    std::vector<RenameProposal> proposals;
    for (const char* name : {"a", "b", "c", "d"}) {
      write_text(dir / (std::string(name) + ".txt"), name);
      proposals.push_back({.path = (dir / (std::string(name) + ".txt")).string(),
                           .new_name = std::string("new-") + name + ".txt"});
    }
    int checks = 0;
    ApplyResult result;
    {
      // The inner block ends the scope right after the apply, so the undo further down runs
      // without this stop test.
      util::CancelScope scope([&] { return ++checks >= c.stop_after_checks; });
      result = engine_->apply(proposals, "generic");
    }
    EXPECT_EQ(result.renamed, c.renamed);
    // A stop is not a failure: files that were never started do not appear in failed.
    EXPECT_TRUE(result.failed.empty());
    int moved = 0;
    for (const char* name : {"a", "b", "c", "d"}) {
      const bool renamed = fs::exists(dir / (std::string("new-") + name + ".txt"));
      // Two bools that differ mean exactly one of the names exists, so the file was neither lost
      // nor left under both names.
      EXPECT_NE(renamed, fs::exists(dir / (std::string(name) + ".txt"))) << name;
      moved += renamed ? 1 : 0;
    }
    EXPECT_EQ(moved, c.renamed) << "only the files the result counts have moved";
    if (c.renamed == 0) {
      EXPECT_FALSE(result.batch_id) << "no empty batch is journaled";
      continue;
    }
    ASSERT_TRUE(result.batch_id);
    EXPECT_EQ(history_->batch_renames(*result.batch_id).size(),
              static_cast<std::size_t>(c.renamed));
    // Undoing the stopped batch by its id must bring back as many files as were moved, so a
    // partial batch is as complete in the journal as a full one.
    EXPECT_EQ(history_->undo_batch(*result.batch_id).count, c.renamed);
    EXPECT_TRUE(fs::exists(dir / "a.txt"));
  }
}

// Apply renames only the file that was analysed: another file saved under
// its name since, an edit or a link in its place is refused in words, and
// stays as it is.
TEST_F(EngineTest, ApplyRenamesOnlyTheFileThatWasAnalysed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool renamed;
  };
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}, true},
      {"another file saved under its name (same size)",
       [](const fs::path& p) {
         // Both texts are 27 bytes long, so the size cannot give the change away. The rename then
         // puts a different file under the old name, as programs do that save through a temporary
         // file.
         write_text(p.parent_path() / "saved.tmp", "a letter to the tax office!");
         fs::rename(p.parent_path() / "saved.tmp", p);
       },
       false},
      {"edited in place", [](const fs::path& p) { write_text(p, "edited"); }, false},
      {"only its time changed",
       [](const fs::path& p) {
         // Access and modification time are both set, to a fixed moment in the past. The content,
         // the size and the file itself stay the same, so the time alone has to be enough for a
         // refusal.
         const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       false},
      {"a link in its place",
       [](const fs::path& p) {
         // The link leads to a file that exists and can be read, so a check that only follows the
         // path would find nothing missing.
         fs::remove(p);
         fs::create_symlink(p.parent_path() / "other.txt", p);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = home() / c.name;
    const fs::path path = dir / "letter.txt";
    write_text(path, "a letter to the tax office.");
    write_text(dir / "other.txt", "someone else's words");
    // The proposals come from plan because the comparison in apply needs the state the file had
    // when it was analysed.
    auto proposals = engine_->plan({path.string()}, &builtin("generic"));
    ASSERT_EQ(proposals.size(), 1u);
    ASSERT_TRUE(proposals[0].ok()) << proposals[0].error.value_or("");
    c.change(path);
    // A link has no content of its own to compare, so it leaves before empty and the last check of
    // the loop is skipped for it.
    const std::string before = fs::is_symlink(path) ? "" : test_support::read_text(path);
    ApplyResult result = engine_->apply(proposals, "generic");
    if (c.renamed) {
      EXPECT_EQ(result.renamed, 1);
      EXPECT_EQ(result.outcomes, std::vector<ApplyOutcome>{ApplyOutcome::Renamed});
      EXPECT_FALSE(fs::exists(path));
      continue;
    }
    EXPECT_EQ(result.renamed, 0);
    ASSERT_EQ(result.failed.size(), 1u);
    // All four kinds of change give the same message; the caller is not told which one it was.
    EXPECT_EQ(result.failed[0].second, "changed since the analysis \u2014 analyse again");
    EXPECT_EQ(result.outcomes, std::vector<ApplyOutcome>{ApplyOutcome::Failed});
    EXPECT_FALSE(result.batch_id) << "no batch for an apply that renamed nothing";
    // symlink_status looks at the entry itself and does not follow it, so this also holds for the
    // row with the link.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    if (!before.empty()) {
      EXPECT_EQ(test_support::read_text(path), before);
    }
  }
}

// The journal whose table is dropped by another program while the
// g_break_at-th rename (the second unless told) is on disk.
fs::path g_journal_path;
// Outlives a single test, so it is set to zero before each run that installs the hook.
int g_renames_seen = 0;
// Tests that do not set this rely on the 2, so one that changes it has to put it back.
int g_break_at = 2;
// Stands in for renameat2 and takes the same arguments. What it needs to know comes from the
// globals above, since the signature has no room for it.
int rename_then_break_the_journal(int olddirfd, const char* from, int newdirfd, const char* to,
                                  unsigned flags) {
  // The real rename comes first: the file has already moved when the journal breaks, which is the
  // moment these tests are about.
  const int rc = ::renameat2(olddirfd, from, newdirfd, to, flags);
  // Equality makes the drop happen once. A later rename would otherwise try to drop a table that
  // is gone, and that statement would fail.
  if (++g_renames_seen == g_break_at) {
    journal::Database other(g_journal_path);
    other.exec("DROP TABLE renames");
  }
  // The caller gets the true result of the rename, so only its next use of the journal can show
  // that something is wrong.
  return rc;
}

// When the journal fails part-way, the files already renamed are reported
// as renamed (the one in hand included), the rest as failed, and nothing
// after the failure moves; a stop reports the files not started as skipped.
TEST_F(EngineTest, ApplyReportsEachFileAsWhatHappenedToIt) {
  g_journal_path = home() / "journal.db";
  // This test breaks its journal, so it has a History and an Engine of its own; engine_ is still
  // needed for the stop further down.
  auto history = std::make_shared<journal::History>(g_journal_path);
  Engine engine(model::create_backend(settings_, [](double) {}), history);
  std::vector<RenameProposal> proposals;
  for (const char* name : {"a", "b", "c"}) {
    proposals.push_back({.path = file(std::string(name) + ".txt", name),
                         .new_name = std::string("new-") + name + ".txt"});
  }
  // A copy of all the hooks, taken before one is replaced.
  const util::RenameCalls saved = util::rename_calls();
  g_renames_seen = 0;
  util::rename_calls().renameat2 = rename_then_break_the_journal;
  ApplyResult result;
  // Apply has to report a broken journal in its result and not throw. Catching a throw here also
  // lets the line that restores the hooks run.
  EXPECT_NO_THROW(result = engine.apply(proposals, "generic"));
  // Restored before the checks, because a failing ASSERT leaves the test at once and would keep
  // the hook in place for later tests.
  util::rename_calls() = saved;
  // The first rename is journaled as usual. The second is on disk when the table goes, so
  // new-b.txt exists and counts as renamed. The third is never tried.
  EXPECT_EQ(result.renamed, 2);
  EXPECT_EQ(result.outcomes,
            (std::vector<ApplyOutcome>{ApplyOutcome::Renamed, ApplyOutcome::Renamed,
                                       ApplyOutcome::Failed}));
  ASSERT_EQ(result.failed.size(), 1u);
  EXPECT_EQ(result.failed[0].first.path, proposals[2].path);
  EXPECT_TRUE(fs::exists(home() / "in" / "new-a.txt"));
  EXPECT_TRUE(fs::exists(home() / "in" / "new-b.txt"));
  EXPECT_TRUE(fs::exists(home() / "in" / "c.txt")) << "nothing moves without the journal";

  std::vector<RenameProposal> more;
  for (const char* name : {"d", "e", "f"}) {
    more.push_back({.path = file(std::string(name) + ".txt", name),
                    .new_name = std::string("new-") + name + ".txt"});
  }
  int checks = 0;
  {
    // The first question is answered false, so d.txt is renamed; the second is answered true, so
    // e.txt and f.txt are not started.
    util::CancelScope scope([&] { return ++checks >= 2; });
    result = engine_->apply(more, "generic");
  }
  EXPECT_EQ(result.outcomes,
            (std::vector<ApplyOutcome>{ApplyOutcome::Renamed, ApplyOutcome::Skipped,
                                       ApplyOutcome::Skipped}));
  // Skipped files show up in outcomes only, not in failed.
  EXPECT_TRUE(result.failed.empty());
  EXPECT_TRUE(fs::exists(home() / "in" / "e.txt") && fs::exists(home() / "in" / "f.txt"));
}

TEST_F(EngineTest, ApplyRefusesNamesThatAreNotOnePlainComponent) {
  // Shared by three rows: a parent folder, an absolute path and a sub-folder are all refused for
  // the slash they contain.
  const std::string slash =
      "refusing unsafe name: the name contains \u201c/\u201d, which would move the file to "
      "another folder";
  struct Case {
    std::string name;
    std::string new_name;
    std::string failure;
  };
  // The NUL row passes its length of 10, since a plain C string would end at the NUL and lose
  // ".exe". The long rows sit just over the limit: 252 letters and ".pdf" make 256 bytes, and 86
  // characters of three bytes make 258. The limit counts bytes, not characters.
  const Case cases[] = {
      {"empty", "", "refusing unsafe name: the name is empty"},
      {"dot", ".", "refusing unsafe name: \u201c.\u201d is not a file name"},
      {"dot dot", "..", "refusing unsafe name: \u201c..\u201d is not a file name"},
      {"parent folder", "../x.pdf", slash},
      {"absolute path", (home() / "elsewhere" / "x.pdf").string(), slash},
      {"sub-folder", "sub/x.pdf", slash},
      {"NUL cuts the name", std::string("x.pdf\0.exe", 10),
       "refusing unsafe name: the name contains a NUL character"},
      {"hidden", ".x.pdf",
       "refusing unsafe name: the name begins with \u201c.\u201d, which would hide the file"},
      {"256 bytes", std::string(252, 'a') + ".pdf",
       "refusing unsafe name: the name is 256 bytes long, more than the 255 a file name may "
       "have"},
      {"86 CJK characters", repeat("\u6587", 86),
       "refusing unsafe name: the name is 258 bytes long, more than the 255 a file name may "
       "have"},
  };
  // Each name is tried without and with a destination folder, and both ways must refuse it in the
  // same words.
  for (const auto& dest :
       {std::optional<std::string>(), std::optional((home() / "out").string())}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (dest ? " (moving)" : " (in place)"));
      // Written afresh for each row, so the check on its content starts from a known state.
      auto path = file("victim.pdf", "precious");
      std::vector<RenameProposal> proposals = {
          {.path = path, .new_name = c.new_name},
          {.path = file("fine.txt", "f"), .new_name = "fine-renamed.txt"}};
      ApplyResult result = engine_->apply(proposals, "generic", dest);
      ASSERT_EQ(result.failed.size(), 1u);
      EXPECT_EQ(result.failed[0].second, c.failure);
      EXPECT_EQ(result.failed[0].first.path, path);
      EXPECT_EQ(test_support::read_text(path), "precious") << "the file stays where it was";
      EXPECT_EQ(result.renamed, 1) << "the other file of the batch is still renamed";
      // These are the places where the refused names would have put the file: next to the folder,
      // at the absolute path, in a sub-folder, under the part before the NUL, or hidden.
      EXPECT_FALSE(fs::exists(home() / "x.pdf"));
      EXPECT_FALSE(fs::exists(home() / "elsewhere"));
      EXPECT_FALSE(fs::exists(home() / "in" / "sub"));
      EXPECT_FALSE(fs::exists(home() / "in" / "x.pdf"));
      EXPECT_FALSE(fs::exists(home() / "in" / ".x.pdf"));
      // Clears the name for the next row. In place, a fine-renamed.txt left behind would be
      // refused as taken, and renamed would be 0 where 1 is expected.
      fs::remove(dest ? fs::path(*dest) / "fine-renamed.txt" : home() / "in" / "fine-renamed.txt");
    }
  }
  // The limit itself is allowed: 255 bytes, also when they are 85 CJK characters.
  for (const std::string& name : {std::string(251, 'b') + ".pdf", repeat("\u6587", 85)}) {
    std::vector<RenameProposal> ok = {{.path = file("victim.pdf", "precious"), .new_name = name}};
    ApplyResult result = engine_->apply(ok, "generic");
    EXPECT_TRUE(result.failed.empty()) << (result.failed.empty() ? "" : result.failed[0].second);
    EXPECT_EQ(test_support::read_text(home() / "in" / name), "precious");
  }
}

TEST_F(EngineTest, LongNamesInWideScriptsFitTheFileSystemAndApply) {
  // 120 characters of CJK are 360 bytes, of Cyrillic 240 bytes plus what
  // comes after: more than the 255 bytes ext4, Btrfs and XFS allow.
  const std::string cjk = repeat("\u732b", 130);      // three bytes each
  // 130 characters are 390 bytes in the first script and 260 in this one, so both are too long
  // even before a date and an extension are added.
  const std::string cyrillic = repeat("\u0434", 130); // two bytes each
  // The server picks its reply by the text in the file. The first two files get the same reply, so
  // their names clash after the cut.
  server_.add_rule({.contains = {"cjk-one"}, .reply = cjk + " | unknown | photo"});
  server_.add_rule({.contains = {"cjk-two"}, .reply = cjk + " | unknown | photo"});
  server_.add_rule({.contains = {"cyrillic-one"}, .reply = cyrillic + " | unknown | photo"});
  // With the date at the end, the cut has to come out of the words. Cutting the finished name from
  // the right would take the stamp and the extension first.
  settings_.date_mode = "suffix";
  engine_ = make_engine(settings_);
  std::vector<std::string> files = {file("1.txt", "cjk-one"), file("2.txt", "cjk-two"),
                                    file("3.txt", "cyrillic-one")};
  auto proposals = engine_->plan(files, &builtin("generic"));
  ASSERT_EQ(proposals.size(), 3u);
  for (const auto& p : proposals) {
    SCOPED_TRACE(p.path);
    ASSERT_TRUE(p.ok()) << p.error.value_or("");
    EXPECT_LE(p.new_name->size(), util::NAME_MAX_BYTES);
    // The stamp takes 11 bytes and ".txt" takes 4, which leaves 240 of the 255 for words: 80
    // characters of three bytes or 120 of two. The "-2" costs two bytes more.
    EXPECT_GE(p.new_name->size(), 240u) << "cut no shorter than needed";
    EXPECT_TRUE(util::Regex("-\\d{4}-\\d{2}-\\d{2}(-2)?\\.txt$").search(*p.new_name))
        << "the date stamp survives the cut: " << *p.new_name;
    EXPECT_EQ(util::sanitize_utf8(*p.new_name), *p.new_name) << "cut at a character boundary";
  }
  // The suffix that tells the two apart has to fit inside the limit as well, so it cannot simply
  // be appended to a name that is already full.
  EXPECT_NE(*proposals[0].new_name, *proposals[1].new_name);
  EXPECT_NE(proposals[1].new_name->find("-2.txt"), std::string::npos);

  ApplyResult in_place = engine_->apply(proposals, "generic");
  EXPECT_TRUE(in_place.failed.empty())
      << (in_place.failed.empty() ? "" : in_place.failed[0].second);
  EXPECT_EQ(in_place.renamed, 3);
  for (auto& p : proposals) {
    // The proposals are used again for the next move, so their paths have to follow the files to
    // their new names.
    p.path = (home() / "in" / *p.new_name).string();
    EXPECT_TRUE(fs::exists(p.path));
  }

  // Across devices the copy goes through a temporary name next to the target,
  // which must fit as well; and a second move there needs a "-2" that fits.
  struct stat shm {};
  struct stat here {};
  // Without /dev/shm, or with home() on the same device, the move would not cross devices and the
  // copy would go untested. The checks above have run by then.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(home().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second device to move across";
  }
  // mkdtemp writes the chosen name over the X's, so this has to be an array that can be changed
  // and not a pointer to a literal.
  char tmpl[] = "/dev/shm/quillet-long-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path other = tmpl;
  // The second file is held back; it arrives later under a name that is taken by then.
  std::vector<RenameProposal> first = {proposals[0], proposals[2]};
  ApplyResult moved = engine_->apply(first, "generic", other.string());
  EXPECT_TRUE(moved.failed.empty()) << (moved.failed.empty() ? "" : moved.failed[0].second);
  EXPECT_EQ(moved.renamed, 2);
  std::vector<RenameProposal> clash = {proposals[1]};
  clash[0].new_name = proposals[0].new_name; // the same long name again: needs a suffix
  ApplyResult suffixed = engine_->apply(clash, "generic", other.string());
  EXPECT_TRUE(suffixed.failed.empty())
      << (suffixed.failed.empty() ? "" : suffixed.failed[0].second);
  EXPECT_LE(clash[0].new_name->size(), util::NAME_MAX_BYTES);
  // The name was already close to the limit, so room for the suffix must come from cutting the
  // words once more.
  EXPECT_NE(clash[0].new_name->find("-2.txt"), std::string::npos);
  int entries = 0;
  // Two files from the first move and the suffixed one make three. A temporary copy left behind
  // would start with a dot and raise the count.
  for (const auto& e : fs::directory_iterator(other)) {
    EXPECT_NE(e.path().filename().string()[0], '.') << "no temporary copy left behind";
    ++entries;
  }
  EXPECT_EQ(entries, 3);
  // The folder lies outside home(), so the test removes it itself.
  fs::remove_all(other);
}

// The names of a folder's files with their contents, hidden files included.
std::map<std::string, std::string> folder_contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // Hidden entries are listed too, so a file left aside under a hidden name makes a comparison of
  // whole folders fail.
  for (const auto& entry : fs::directory_iterator(dir)) {
    out[entry.path().filename().string()] = test_support::read_text(entry.path());
  }
  return out;
}

// Names the batch swaps or passes along: every approved rename happens, no
// file is overwritten, and one undo gives every file its name back.
TEST_F(EngineTest, ApplyCarriesOutSwapsCyclesAndChainsAndUndoesThem) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> renames; // from → to, in batch order
    std::vector<std::string> changed;         // files edited after the analysis: refused
    std::map<std::string, std::string> after; // name → content (a file's content is its old name)
    std::size_t steps;                        // journal rows: one per rename, one per cycle
    // Into an output folder a name still taken is made unique instead.
    std::optional<std::map<std::string, std::string>> folder_after = std::nullopt;
    std::size_t folder_steps = 0;
  };
  // A swap needs three rows: one file hops aside, then both are renamed. A cycle of three needs
  // four. A chain needs no hop, because its last target is free: c goes to d, then b to c, then a
  // to b, in whichever order they are listed. Two swaps and a plain rename make five renames and
  // two hops, seven rows.
  const Case cases[] = {
      {"swap", {{"a.pdf", "b.pdf"}, {"b.pdf", "a.pdf"}}, {}, {{"a.pdf", "b"}, {"b.pdf", "a"}}, 3},
      {"three-cycle",
       {{"a.pdf", "b.pdf"}, {"b.pdf", "c.pdf"}, {"c.pdf", "a.pdf"}},
       {},
       {{"a.pdf", "c"}, {"b.pdf", "a"}, {"c.pdf", "b"}},
       4},
      {"chain listed head first",
       {{"a.pdf", "b.pdf"}, {"b.pdf", "c.pdf"}, {"c.pdf", "d.pdf"}},
       {},
       {{"b.pdf", "a"}, {"c.pdf", "b"}, {"d.pdf", "c"}},
       3},
      {"chain listed tail first",
       {{"c.pdf", "d.pdf"}, {"b.pdf", "c.pdf"}, {"a.pdf", "b.pdf"}},
       {},
       {{"b.pdf", "a"}, {"c.pdf", "b"}, {"d.pdf", "c"}},
       3},
      {"two swaps and a plain rename",
       {{"a.pdf", "b.pdf"},
        {"x.pdf", "y.pdf"},
        {"b.pdf", "a.pdf"},
        {"c.pdf", "d.pdf"},
        {"y.pdf", "x.pdf"}},
       {},
       {{"a.pdf", "b"}, {"b.pdf", "a"}, {"d.pdf", "c"}, {"x.pdf", "y"}, {"y.pdf", "x"}},
       7},
      {"a refused file keeps its name and blocks its swap",
       {{"a.pdf", "b.pdf"}, {"b.pdf", "a.pdf"}, {"c.pdf", "d.pdf"}},
       {"b.pdf"},
       {{"a.pdf", "a"}, {"b.pdf", "b edited"}, {"d.pdf", "c"}},
       1,
       std::map<std::string, std::string>{{"b-2.pdf", "a"}, {"b.pdf", "b edited"}, {"d.pdf", "c"}},
       2},
  };
  // Each row runs twice. With an output folder the files are already in it, so the names are the
  // same and only the way of handling a taken name differs.
  for (const bool into_folder : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (into_folder ? ", into an output folder" : ", in place"));
      const fs::path dir = home() / (std::string(into_folder ? "out " : "in ") + c.name);
      std::map<std::string, std::string> before;
      std::vector<RenameProposal> proposals;
      for (const auto& [from, to] : c.renames) {
        // Each file holds its own old name, so the content found under a name afterwards tells
        // which file has landed there.
        const std::string content = fs::path(from).stem().string();
        write_text(dir / from, content);
        before[from] = content;
        proposals.push_back({.path = (dir / from).string(),
                             .new_name = to,
                             .analysed = util::file_stamp((dir / from).string())});
      }
      for (const auto& name : c.changed) {
        // The stamp in the proposal was taken before this edit. The text also grows, from "b" to
        // "b edited", so the change shows in the size even if the clock has not moved on.
        write_text(dir / name, fs::path(name).stem().string() + " edited");
        before[name] += " edited";
      }
      // In place, or with the output folder the files are already in.
      const ApplyResult result = into_folder ? engine_->apply(proposals, "generic", dir.string())
                                             : engine_->apply(proposals, "generic");
      // True only for the row with the refused file. There a.pdf goes to b-2.pdf in the output
      // folder, while in place it fails because b.pdf is still taken.
      const bool made_unique = into_folder && c.folder_after;
      EXPECT_EQ(folder_contents(dir), made_unique ? *c.folder_after : c.after)
          << "nothing overwritten, no file left aside";
      int renamed = 0;
      for (std::size_t k = 0; k < proposals.size(); ++k) {
        const std::string& from = c.renames[k].first;
        const bool changed = std::find(c.changed.begin(), c.changed.end(), from) != c.changed.end();
        // In place, a file whose target is the refused file's name fails too.
        const bool blocked =
            !made_unique && !c.changed.empty() &&
            std::find(c.changed.begin(), c.changed.end(), c.renames[k].second) != c.changed.end();
        // A file is refused either for its own edit or because a refused file still holds its
        // target.
        const bool refused = changed || blocked;
        EXPECT_EQ(result.outcomes[k], refused ? ApplyOutcome::Failed : ApplyOutcome::Renamed)
            << from;
        // A file that was renamed has a journal id other than 0, and a refused one has 0.
        EXPECT_EQ(result.rename_ids[k] != 0, !refused) << from;
        renamed += refused ? 0 : 1;
        // Where a taken name is made unique, a renamed file may carry a new name, so the
        // comparison is left out for it.
        if (!made_unique || refused) {
          EXPECT_EQ(*proposals[k].new_name, c.renames[k].second) << "no name was made unique";
        }
      }
      EXPECT_EQ(result.renamed, renamed);
      ASSERT_TRUE(result.batch_id);
      EXPECT_EQ(history_->batch_renames(*result.batch_id).size(),
                made_unique ? c.folder_steps : c.steps)
          << "each step is journaled";

      const journal::UndoOutcome undone = engine_->undo_last();
      EXPECT_TRUE(undone.problems.empty()) << ::testing::PrintToString(undone.problems);
      // Counts files, not rows: a swap has three rows in the journal and gives 2 here.
      EXPECT_EQ(undone.count, renamed) << "a file set aside is not counted twice";
      EXPECT_EQ(folder_contents(dir), before) << "undo restores every name";
      // The row for the hop aside has to be marked as well, or the batch would look half undone.
      for (const auto& row : history_->batch_renames(*result.batch_id)) {
        EXPECT_TRUE(row.undone) << row.old_name << " -> " << row.new_name;
      }
    }
  }
}

// A stop is heeded only once no file is set aside: a swap begun is finished.
// The journal failing at any step of a swap (a hop aside, then two
// renames) leaves no file set aside under a hidden name: it goes back to its
// name, or on to its target where the swap has taken its name, and each file
// is reported as what happened to it.
TEST_F(EngineTest, AJournalFailingMidSwapLeavesNoFileSetAside) {
  struct Case {
    int break_at; // the rename on disk during which the journal is dropped
    std::map<std::string, std::string> after;
    std::vector<ApplyOutcome> outcomes;
  };
  // At 1 only the hop aside has happened, so a.txt can go back and both files fail. At 2 one file
  // of the swap already sits on the other's name, so going back is no longer possible and the swap
  // is finished without the journal. At 3 all the renames are on disk.
  const std::vector<Case> cases = {
      {1, {{"a.txt", "a"}, {"b.txt", "b"}}, {ApplyOutcome::Failed, ApplyOutcome::Failed}},
      {2, {{"a.txt", "b"}, {"b.txt", "a"}}, {ApplyOutcome::Renamed, ApplyOutcome::Renamed}},
      {3, {{"a.txt", "b"}, {"b.txt", "a"}}, {ApplyOutcome::Renamed, ApplyOutcome::Renamed}},
  };
  // Taken once before the loop, while the hooks are still untouched, and put back in each round.
  const util::RenameCalls saved = util::rename_calls();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.break_at);
    const fs::path dir = home() / ("swap-" + std::to_string(c.break_at));
    write_text(dir / "a.txt", "a");
    write_text(dir / "b.txt", "b");
    // Each row has a new database, since the one before has lost its table.
    g_journal_path = home() / ("journal-" + std::to_string(c.break_at) + ".db");
    auto history = std::make_shared<journal::History>(g_journal_path);
    Engine engine(model::create_backend(settings_, [](double) {}), history);
    std::vector<RenameProposal> proposals = {
        {.path = (dir / "a.txt").string(), .new_name = "b.txt"},
        {.path = (dir / "b.txt").string(), .new_name = "a.txt"}};
    // The count starts again for each row, so break_at refers to the renames of this apply alone.
    g_renames_seen = 0;
    g_break_at = c.break_at;
    util::rename_calls().renameat2 = rename_then_break_the_journal;
    ApplyResult result;
    EXPECT_NO_THROW(result = engine.apply(proposals, "generic"));
    util::rename_calls() = saved;
    EXPECT_EQ(folder_contents(dir), c.after) << "no file is left hidden";
    EXPECT_EQ(result.outcomes, c.outcomes);
    // One entry for each Failed outcome: two in the first row and none in the others.
    EXPECT_EQ(result.failed.size(),
              static_cast<std::size_t>(
                  std::count(c.outcomes.begin(), c.outcomes.end(), ApplyOutcome::Failed)));
  }
  // The value other tests expect when they do not set it.
  g_break_at = 2;
}

TEST_F(EngineTest, StoppingDuringASwapFinishesTheSwap) {
  const fs::path dir = home() / "in";
  std::vector<RenameProposal> proposals;
  // The two swaps follow each other in the batch, so there is a point between them at which no
  // file is set aside.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"a.pdf", "b.pdf"}, {"b.pdf", "a.pdf"}, {"x.pdf", "y.pdf"}, {"y.pdf", "x.pdf"}}) {
    write_text(dir / from, fs::path(from).stem().string());
    proposals.push_back({.path = (dir / from).string(), .new_name = to});
  }
  // True from the second test on, which comes while the first swap has a
  // file set aside unless the apply waits for it to land.
  int checks = 0;
  ApplyResult result;
  {
    util::CancelScope scope([&] { return ++checks >= 2; });
    result = engine_->apply(proposals, "generic");
  }
  // The first question, answered false, starts the swap of a and b. The next one counts only after
  // both have landed, and then x and y are left alone.
  EXPECT_EQ(result.outcomes,
            (std::vector<ApplyOutcome>{ApplyOutcome::Renamed, ApplyOutcome::Renamed,
                                       ApplyOutcome::Skipped, ApplyOutcome::Skipped}));
  EXPECT_EQ(folder_contents(dir),
            (std::map<std::string, std::string>{
                {"a.pdf", "b"}, {"b.pdf", "a"}, {"x.pdf", "x"}, {"y.pdf", "y"}}));
  ASSERT_TRUE(result.batch_id);
  // The stopped batch holds one whole swap; its hop aside is not counted as a file.
  EXPECT_EQ(engine_->undo_last().count, 2) << "two files have their names back";
  EXPECT_EQ(folder_contents(dir),
            (std::map<std::string, std::string>{
                {"a.pdf", "a"}, {"b.pdf", "b"}, {"x.pdf", "x"}, {"y.pdf", "y"}}));
}

// On a USB stick or a Windows disk, a name that file system would refuse is
// refused per file, in words, before anything moves; other files go on, and
// an ordinary disk holds the same names.
TEST_F(EngineTest, ApplyRefusesNamesTheDestinationFileSystemCannotHold) {
  const util::FsProbe saved = util::fs_probe();
  // The answer depends on the path alone, so two folders on the same disk can pass for different
  // file systems and no real stick is needed.
  util::fs_probe().statfs_type = [](const std::string& path) -> std::optional<long> {
    return path.find("stick") != std::string::npos ? 0x4d44 : 0xEF53;
  };
  for (const bool on_stick : {true, false}) {
    SCOPED_TRACE(on_stick ? "on a USB stick" : "on an ordinary disk");
    const fs::path dir = home() / (on_stick ? "stick" : "disk");
    std::vector<RenameProposal> proposals;
    // The first name fails for its colon, the second for the part before its extension: con.txt is
    // refused because of "con". The third is fine on both.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"a.txt", "notes: draft.txt"}, {"b.txt", "con.txt"}, {"c.txt", "fine.txt"}}) {
      test_support::write_text(dir / from, from);
      proposals.push_back({.path = (dir / from).string(), .new_name = to});
    }
    const ApplyResult result = engine_->apply(proposals, "generic");
    if (on_stick) {
      EXPECT_EQ(result.outcomes,
                (std::vector<ApplyOutcome>{ApplyOutcome::Failed, ApplyOutcome::Failed,
                                           ApplyOutcome::Renamed}));
      ASSERT_EQ(result.failed.size(), 2u);
      EXPECT_EQ(result.failed[0].second,
                "A USB stick or Windows disk can't hold \u201c:\u201d in a name");
      EXPECT_EQ(result.failed[1].second,
                "A USB stick or Windows disk can't hold \u201ccon\u201d as a name");
      EXPECT_TRUE(fs::exists(dir / "a.txt") && fs::exists(dir / "b.txt")) << "untouched";
      ASSERT_TRUE(result.batch_id);
      // Only fine.txt was renamed, so the refused names leave nothing in the journal.
      EXPECT_EQ(history_->batch_renames(*result.batch_id).size(), 1u);
    } else {
      EXPECT_EQ(result.renamed, 3);
      // The same name with a colon goes through here, so the refusal depends on the file system
      // and not on the name alone.
      EXPECT_TRUE(fs::exists(dir / "notes: draft.txt"));
    }
  }
  // The probe is shared by the whole process, so it goes back to the saved one for the tests that
  // follow.
  util::fs_probe() = saved;
}

} // namespace
} // namespace quillet::engine
