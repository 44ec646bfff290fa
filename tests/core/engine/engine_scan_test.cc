// The engine's scan of a folder: hidden and unsupported files, and links
// that lead out of the folder, at the scan and after it.

#include "core/engine/engine.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/engine/engine_fixture.h"
#include "support/temp_home.h"

namespace quillet::engine {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

TEST_F(EngineTest, ScanFolderSkipsHiddenAndCountsUnsupported) {
  for (const char* name : {"a.jpg", "b.mov", "c", ".hidden.jpg", "d.MOV", "sub/e.txt"}) {
    write_text(home() / "scan" / name, "x");
  }
  fs::create_directory_symlink(home() / "scan", home() / "scan" / "sub" / "loop");
  ScanResult flat = scan_folder((home() / "scan").string());
  EXPECT_EQ(flat.files, (std::vector<std::string>{(home() / "scan/a.jpg").string()}));
  EXPECT_EQ(flat.skipped,
            (std::vector<std::pair<std::string, int>>{{".mov", 2}, {"no extension", 1}}));
  auto deep = scan_files((home() / "scan").string(), "*", true);
  EXPECT_EQ(deep, (std::vector<std::string>{(home() / "scan/a.jpg").string(),
                                            (home() / "scan/sub/e.txt").string()}));
  EXPECT_EQ(scan_files((home() / "scan").string(), "*.txt", true).size(), 1u);
  EXPECT_THROW(scan_folder((home() / "nope").string()), quillet::util::OsError);
}

TEST_F(EngineTest, ScanSkipsLinksToFilesOutsideTheFolder) {
  write_text(home() / "scan" / "inside.txt", "mine");
  write_text(home() / "scan" / "sub" / "deep.txt", "mine too");
  write_text(home() / "secret" / "passwd.txt", "root:x:0:0");
  fs::create_symlink(home() / "secret" / "passwd.txt", home() / "scan" / "passwd.txt");
  fs::create_symlink("/etc/hostname", home() / "scan" / "hostname.txt");
  fs::create_symlink("../inside.txt", home() / "scan" / "sub" / "alias.txt");
  fs::create_symlink(home() / "scan" / "missing.txt", home() / "scan" / "dangling.txt");
  const std::string folder = (home() / "scan").string();
  EXPECT_EQ(scan_files(folder), (std::vector<std::string>{folder + "/inside.txt"}));
  EXPECT_EQ(scan_files(folder, "*", true),
            (std::vector<std::string>{folder + "/inside.txt", folder + "/sub/alias.txt",
                                      folder + "/sub/deep.txt"}))
      << "a link to a file inside the scanned folder is still a candidate";
  // Scanning only the sub-folder: its link now points outside it.
  EXPECT_EQ(scan_files(folder + "/sub"), (std::vector<std::string>{folder + "/sub/deep.txt"}));
}

// A file or a folder swapped for a link between the scan and the analysis:
// nothing of what the link points at reaches the model or the index.
TEST_F(EngineTest, LinksSwappedInAfterTheScanAreNotRead) {
  const std::string secret = "CONFIDENTIAL-7731 salary table";
  write_text(home() / "elsewhere" / "notes.txt", secret);
  write_text(home() / "elsewhere" / "deep.txt", secret);
  const fs::path folder = home() / "scan";
  write_text(folder / "notes.txt", "shopping list");
  write_text(folder / "sub" / "deep.txt", "garden plan");
  write_text(folder / "plain.txt", "a letter to the bank");
  const std::vector<std::string> files = scan_files(folder.string(), "*", true);
  ASSERT_EQ(files.size(), 3u);

  // After the scan: a file becomes a link to a file elsewhere, and a
  // sub-folder a link to a folder elsewhere.
  fs::remove(folder / "notes.txt");
  fs::create_symlink(home() / "elsewhere" / "notes.txt", folder / "notes.txt");
  fs::remove_all(folder / "sub");
  fs::create_directory_symlink(home() / "elsewhere", folder / "sub");

  server_.clear_requests();
  const auto proposals = engine_->plan(files, &builtin("generic"));
  ASSERT_EQ(proposals.size(), 3u);
  struct Case {
    const char* file;
    const char* error; // empty: named
  };
  const Case cases[] = {
      {"notes.txt", "notes.txt: not inside the folder being analysed"},
      {"plain.txt", ""},
      {"deep.txt", "deep.txt: not inside the folder being analysed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto it = std::find_if(proposals.begin(), proposals.end(), [&](const RenameProposal& p) {
      return fs::path(p.path).filename() == c.file;
    });
    ASSERT_NE(it, proposals.end());
    if (*c.error) {
      EXPECT_EQ(it->error.value_or("<named>"), c.error);
    } else {
      EXPECT_TRUE(it->ok()) << it->error.value_or("");
    }
  }
  for (const auto& r : server_.requests()) {
    EXPECT_EQ(r.body.find("CONFIDENTIAL"), std::string::npos) << r.path;
  }
  EXPECT_TRUE(history_->search_files("CONFIDENTIAL").empty());
}

} // namespace
} // namespace quillet::engine
