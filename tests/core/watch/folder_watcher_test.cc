/*
 * Checks when a polled folder reports a file: once its size and modification time have held still
 * for the settle time, and then a single time. Most tests write files, scan, move a hand-set clock
 * and scan again on one thread, so no real waiting is needed. The last test runs the watcher's own
 * thread on real time and collects its batches through a callback.
 */
#include "core/watch/folder_watcher.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quillet::watch {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

TEST(IsIgnorable, Names) {
  struct Case {
    const char* name;
    bool ignored;
  };
  // Whole names such as Thumbs.db must match in case, while download and temporary extensions
  // match in any case. A tilde counts at the end of a name or as a leading "~$", but not alone at
  // the front.
  const Case cases[] = {
      {".DS_Store", true},        {"Thumbs.db", true},    {"thumbs.db", false},
      {"desktop.ini", true},      {".hidden.pdf", true},  {"~$report.docx", true},
      {"movie.CRDOWNLOAD", true}, {"file.Part", true},    {"get.download", true},
      {"notes.txt~", true},       {"a.swp", true},        {"invoice.pdf", false},
      {"~notes.txt", false},      {"data.partial", true}, {"scan.TMP", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_ignorable(c.name), c.ignored) << c.name;
  }
}

class WatcherTest : public testing::HomeTest {
protected:
  std::string path(const std::string& name) const { return (home() / "w" / name).string(); }

  // Changes the modification time while leaving the size alone, so a test can vary one without the
  // other.
  void touch_mtime(const std::string& p, long seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  }

  // An empty list stands for the single folder w. The clock lambda holds this, so the watcher must
  // not outlive the fixture. The batch callback does nothing because these tests read the result
  // of scan_once().
  std::unique_ptr<FolderWatcher> make(std::vector<std::string> folders = {}) {
    if (folders.empty()) {
      folders = {(home() / "w").string()};
    }
    WatcherOptions options;
    options.now = [this] { return clock_; };
    options.settle_seconds = 4.0;
    return std::make_unique<FolderWatcher>(
        folders, [](const auto&) {}, options);
  }

  // In seconds. The watcher reads it through options.now, so adding to it between scans lets time
  // pass.
  double clock_ = 1000.0;
};
// The watcher on its own polling thread; these run under ThreadSanitizer too.
class WatcherConcurrencyTest : public WatcherTest {};

TEST_F(WatcherTest, SettlesAfterTheSettleTime) {
  write_text(path("a.pdf"), "content");
  auto w = make();
  EXPECT_TRUE(w->scan_once().empty()) << "first sighting";
  clock_ += 2;
  EXPECT_TRUE(w->scan_once().empty()) << "not settled for 4 s yet";
  clock_ += 2;
  // Sighted at 1000 and scanned now at 1004: exactly 4 s is enough to count as settled.
  EXPECT_EQ(w->scan_once(), std::vector<std::string>{path("a.pdf")});
  clock_ += 5;
  EXPECT_TRUE(w->scan_once().empty()) << "reported once";
}

TEST_F(WatcherTest, EmptyAndChangingFilesWait) {
  write_text(path("empty.pdf"), "");
  write_text(path("growing.log"), "x");
  auto w = make();
  // The scans see growing.log at 1, 2, 3 and 4 bytes, 5 s apart. That is longer than the settle
  // time, so only a timer restarted by each change of size keeps the file back.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(w->scan_once().empty());
    write_text(path("growing.log"), std::string(static_cast<std::size_t>(i + 2), 'x'));
    clock_ += 5;
  }
  write_text(path("empty.pdf"), "now has content");
  // Both timers start at this scan: empty.pdf has bytes for the first time, and growing.log
  // reached 5 bytes after the last scan in the loop.
  EXPECT_TRUE(w->scan_once().empty()) << "first sighting with content";
  clock_ += 5;
  auto ready = w->scan_once();
  std::sort(ready.begin(), ready.end()); // listing order is the folder's own
  EXPECT_EQ(ready, (std::vector<std::string>{path("empty.pdf"), path("growing.log")}));
}

TEST_F(WatcherTest, ModificationTimeChangeRestartsTheTimer) {
  write_text(path("a.pdf"), "same size");
  touch_mtime(path("a.pdf"), 100);
  auto w = make();
  w->scan_once();
  clock_ += 5;
  // The size stays the same, so the new time alone has to hold the file back, although 5 s have
  // passed.
  touch_mtime(path("a.pdf"), 200);
  EXPECT_TRUE(w->scan_once().empty());
  clock_ += 5;
  EXPECT_EQ(w->scan_once().size(), 1u);
}

TEST_F(WatcherTest, IgnoredNamesPrimeAndMarkHandled) {
  write_text(path("old.pdf"), "x");
  write_text(path("~$lock.docx"), "x");
  write_text(path("movie.mp4.crdownload"), "x");
  auto w = make();
  // Of the three files only old.pdf counts, as the other two have ignorable names. Priming also
  // marks it handled, so the scans below leave it out.
  EXPECT_EQ(w->prime(), 1);
  write_text(path("new.pdf"), "x");
  write_text(path("mine.pdf"), "x");
  w->mark_handled({path("mine.pdf")});
  w->scan_once();
  clock_ += 5;
  EXPECT_EQ(w->scan_once(), std::vector<std::string>{path("new.pdf")});
  // A forgotten file starts afresh: it needs a new first sighting and a full settle time.
  w->forget(path("new.pdf"));
  w->scan_once();
  clock_ += 5;
  EXPECT_EQ(w->scan_once(), std::vector<std::string>{path("new.pdf")}) << "forget allows it again";
}

TEST_F(WatcherTest, MissingFolderIsSkippedWithADebugLine) {
  write_text(path("a.pdf"), "x");
  testing::LogCapture log("watch");
  util::set_debug_logging(true);
  // The missing folder comes first, so failing to read it must not end the scan before w is
  // reached.
  auto w = make({(home() / "missing").string(), (home() / "w").string()});
  w->scan_once();
  clock_ += 5;
  EXPECT_EQ(w->scan_once(), std::vector<std::string>{path("a.pdf")});
  util::set_debug_logging(false);
  EXPECT_TRUE(log.contains("watcher: cannot read " + (home() / "missing").string()));
}

TEST_F(WatcherTest, KnownPathsAndRecursion) {
  write_text(path("known.pdf"), "x");
  write_text(path("sub/deep.pdf"), "x");
  // The link leads back to w itself. A walk that followed it would meet the same files again under
  // sub/loop.
  fs::create_directory_symlink(home() / "w", home() / "w" / "sub" / "loop");
  WatcherOptions options;
  // settle_seconds keeps its default here, so the 5 s step below works only while that default is
  // no longer than 5 s.
  options.now = [this] { return clock_; };
  options.recursive = true;
  options.is_known = [&](const std::string& p) { return p == path("known.pdf"); };
  FolderWatcher w(
      {(home() / "w").string()}, [](const auto&) {}, options);
  w.scan_once();
  clock_ += 5;
  EXPECT_EQ(w.scan_once(), std::vector<std::string>{path("sub/deep.pdf")});
}

// A link is judged by where it leads: two of them resolve outside w and are dropped, while
// alias.pdf leads to a file inside and is reported under its own name.
TEST_F(WatcherTest, LinksToFilesOutsideTheWatchedFolderAreNotCandidates) {
  write_text(path("mine.pdf"), "x");
  write_text(home() / "private" / "secret.pdf", "not for the model");
  fs::create_symlink(home() / "private" / "secret.pdf", path("secret.pdf"));
  fs::create_symlink("/etc/passwd", path("passwd.txt"));
  fs::create_symlink("mine.pdf", path("alias.pdf"));
  auto w = make();
  w->scan_once();
  clock_ += 5;
  auto ready = w->scan_once();
  std::sort(ready.begin(), ready.end());
  EXPECT_EQ(ready, (std::vector<std::string>{path("alias.pdf"), path("mine.pdf")}));
}

TEST_F(WatcherConcurrencyTest, PollingThreadDeliversBatches) {
  write_text(path("a.pdf"), "x");
  // Guards got and idle, which the polling thread writes and this thread reads.
  std::mutex lock;
  std::vector<std::string> got;
  int idle = 0;
  WatcherOptions options;
  options.poll_interval = 0.02;
  options.settle_seconds = 0.05;
  options.on_idle_tick = [&] {
    std::lock_guard g(lock);
    ++idle;
  };
  FolderWatcher w(
      {(home() / "w").string()},
      [&](const std::vector<std::string>& paths) {
        std::lock_guard g(lock);
        got.insert(got.end(), paths.begin(), paths.end());
      },
      options);
  w.start();
  w.start(); // a second start does nothing
  // Waits at most 200 times 10 ms, about 2 s. The inner block lets go of the lock before sleeping,
  // so the callback can add its batch.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard g(lock);
      if (!got.empty()) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stop before taking the lock: a callback still running may need that lock to finish.
  w.stop();
  std::lock_guard g(lock);
  EXPECT_EQ(got, std::vector<std::string>{path("a.pdf")});
  EXPECT_GT(idle, 0);
}

} // namespace
} // namespace quillet::watch
