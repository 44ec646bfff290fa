/*
 * Checks that the app folder and its contents end up open to their owner only. Two ways lead
 * there: secure_app_dir, which creates the folder or tightens an existing tree, and a settings
 * save, which creates folder and file itself. Each test works in a temporary home.
 */
#include "core/config/app_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/config/settings.h"
#include "support/temp_home.h"

namespace quillet::config {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  // lstat reads the entry itself, so a link is not mistaken for its target. The mask drops the
  // file type and keeps the permission bits.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class AppDirTest : public test_support::HomeTest {};

TEST_F(AppDirTest, SecureCreatesTheFolderOwnerOnly) {
  ASSERT_FALSE(fs::exists(app_dir()));
  secure_app_dir();
  EXPECT_EQ(mode_of(app_dir()), 0700u);
}

TEST_F(AppDirTest, SecureTightensWhatEarlierVersionsLeftOpen) {
  const fs::path outside = home() / "shared-notes.txt";
  write_text(outside, "not the app's");
  ::chmod(outside.c_str(), 0644);
  struct Case {
    std::string entry;
    bool folder;
    unsigned before;
    unsigned after;
  };
  // Each expected mode is the old one with the group and other bits cleared: 0755 becomes 0700,
  // 0664 becomes 0600, and 0600 stays.
  const Case cases[] = {
      {"", true, 0755, 0700},
      {"config.json", false, 0644, 0600},
      {"history.db", false, 0644, 0600},
      {"history.db-wal", false, 0644, 0600},
      {"history.db-shm", false, 0664, 0600},
      {"server.pid", false, 0644, 0600},
      {"logs", true, 0755, 0700},
      {"logs/llama-server.log", false, 0644, 0600},
      {"models", true, 0775, 0700},
      {"models/model.gguf.part", false, 0644, 0600},
      {"models/helper", false, 0755, 0700}, // an executable keeps its owner's x bit
      {"profiles/mine.json", false, 0600, 0600},
  };
  fs::create_directories(app_dir() / "profiles");
  for (const auto& c : cases) {
    const fs::path p = app_dir() / c.entry;
    if (c.folder) {
      fs::create_directories(p);
    } else {
      write_text(p, "x");
    }
  }
  // Modes are set once all entries exist, so neither the umask nor a later write decides the
  // starting point.
  for (const auto& c : cases) {
    ::chmod((app_dir() / c.entry).c_str(), c.before);
  }
  fs::create_symlink(outside, app_dir() / "linked-notes.txt");

  secure_app_dir();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.empty() ? ".corvane" : c.entry);
    EXPECT_EQ(mode_of(app_dir() / c.entry), c.after);
  }
  EXPECT_EQ(mode_of(outside), 0644u) << "a link's target outside is left alone";
}

TEST_F(AppDirTest, FilesTheCoreWritesAreOwnerOnly) {
  Settings s;
  s.save();
  EXPECT_EQ(mode_of(app_dir()), 0700u) << "created on demand, owner-only";
  EXPECT_EQ(mode_of(config_path()), 0600u);
  EXPECT_EQ(ensure_app_dir(), app_dir());
  EXPECT_EQ(mode_of(app_dir()), 0700u);
}

} // namespace
} // namespace quillet::config
