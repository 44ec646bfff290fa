// The history settling what a process left behind: renames begun and not
// finished, an apply or a move across file systems killed part-way, files
// set aside by a swap, and what another process still has in hand.

#include "core/journal/history.h"

#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/journal/history_fixture.h"
#include "support/temp_home.h"

namespace quillet::journal {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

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

} // namespace
} // namespace quillet::journal
