// The sentences the pages show for languages, errors, failed renames and undo.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/page/text_helpers.h"

namespace quillet::shell {
namespace {

TEST(TextHelpers, Tables) {
  EXPECT_EQ(language_directive("en"), "");
  EXPECT_EQ(language_directive("xx"), "");
  EXPECT_EQ(language_directive("DE").rfind(
                "Write the file name in German: translate the descriptive words into German", 0),
            0u);
  struct Case {
    std::string raw;
    std::string headline;
  };
  for (const auto& c :
       std::vector<Case>{{"Error code: 500 - boom", "The AI engine hit a snag"},
                         {"Connection refused", "Model server not responding"},
                         {"Error code: 404 - x", "The AI engine rejected this file"},
                         {"a.png: cannot identify image file", "Couldn't read this file"},
                         {"", "Couldn't analyze this file"}}) {
    EXPECT_EQ(humanize_error(c.raw).first, c.headline) << c.raw;
  }
  auto one = summarize_renames_failed(nlohmann::json::array(
      {{{"name", "a.pdf"}, {"error", "[Errno 13] Permission denied: 'a.pdf'"}}}));
  EXPECT_EQ(one.first, "Your system blocked renaming \u2014 1 file unchanged");
  auto two = summarize_renames_failed(
      nlohmann::json::array({{{"error", "refusing to overwrite existing file: x.pdf"}},
                             {{"error", "[Errno 2] No such file or directory"}}}));
  EXPECT_EQ(two.first, "2 files already exist under the new name");
  EXPECT_EQ(summarize_renames_failed(nlohmann::json::array()).first, "");

  auto [t0, m0, d0] = summarize_undo(0, {});
  EXPECT_EQ(t0, "Couldn't undo this rename");
  EXPECT_EQ(m0, "There was nothing to undo.");
  auto [t1, m1, d1] = summarize_undo(3, {"missing (moved or deleted?): a.pdf"});
  EXPECT_EQ(t1, "Undo partly finished");
  EXPECT_EQ(
      m1,
      "Restored 3 of 4 names.\n\n\u2022 1 could not be found where they were renamed \u2014 the "
      "folder or files may have been moved, renamed, or deleted.");
  EXPECT_EQ(d1, "missing (moved or deleted?): a.pdf");
  EXPECT_EQ(doc_icon(".PDF"), "\U0001F4D5");
  EXPECT_EQ(profile_display_label("auto"), "Smart \u2014 pick per file");
}

// Rename failures are sorted by their error number, not by a piece of its
// text ("[Errno 22]" is no "[Errno 2]"); "no longer where they were" only
// when the file is really gone, else the system's own words.
TEST(TextHelpers, RenameFailuresSayWhatHappened) {
  using nlohmann::json;
  struct Case {
    const char* name;
    json failed;
    std::string head;
    std::string advice; // "" when not checked
  };
  const std::vector<Case> cases = {
      {"invalid argument on a FUSE volume",
       json::array(
           {{{"name", "a.pdf"}, {"error", "[Errno 22] Invalid argument: '/media/x/a.pdf'"}}}),
       "1 file could not be renamed",
       "Your system reported: [Errno 22] Invalid argument: '/media/x/a.pdf'"},
      {"no hard links there",
       json::array(
           {{{"name", "a.pdf"}, {"error", "[Errno 38] Function not implemented: '/m/a.pdf'"}},
            {{"name", "b.pdf"}, {"error", "[Errno 38] Function not implemented: '/m/b.pdf'"}}}),
       "2 files could not be renamed",
       "Your system reported: [Errno 38] Function not implemented: '/m/a.pdf' (each file's error "
       "is listed)"},
      {"a missing output folder is not a missing file",
       json::array(
           {{{"name", "a.pdf"}, {"error", "[Errno 2] No such file or directory: '/out1/a.pdf'"}}}),
       "1 file could not be renamed", ""},
      {"the file is really gone",
       json::array({{{"name", "a.pdf"},
                     {"error", "[Errno 2] No such file or directory: '/in/a.pdf'"},
                     {"missing", true}}}),
       "1 file is no longer where it was",
       "They were moved or deleted since the analysis. Re-analyze the folder."},
      {"changed since the analysis",
       json::array(
           {{{"name", "a.pdf"}, {"error", "changed since the analysis \u2014 analyse again"}}}),
       "1 file changed since the analysis", ""},
      {"disk full by number", json::array({{{"error", "[Errno 28] x: 'a'"}}}),
       "The disk is full \u2014 1 file unchanged", ""},
      {"read-only by number", json::array({{{"error", "[Errno 30] x: 'a'"}}}),
       "That folder is read-only \u2014 1 file unchanged", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [head, advice] = summarize_renames_failed(c.failed);
    EXPECT_EQ(head, c.head);
    if (!c.advice.empty()) {
      EXPECT_EQ(advice, c.advice);
    }
  }
}

} // namespace
} // namespace quillet::shell
