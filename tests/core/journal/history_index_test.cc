// The history's search index: rows that follow renames, folders under and
// directly in, ranking and case folding, deferred writes, and writers and a
// searcher at work together.

#include "core/journal/history.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/journal/history_fixture.h"
#include "support/temp_home.h"

namespace quillet::journal {
namespace {

namespace fs = std::filesystem;

// Small texts are indexed, then files are moved, forgotten, searched or undone, and the surviving
// rows are checked through lookups, counts and search results. Some indexed paths exist on disk
// and others do not, which matters wherever the history drops or hides missing files and folders.
// Renames go through the fixture's helper, which changes the disk before the journal. Later tests
// cover deferred commits and one History shared by three threads; the last checks the path
// predicates alone.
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
  // Two rows went in and one is left: the moved row took the place of the stale one under the same
  // path.
  EXPECT_EQ(h.index_count(), 1);

  h.undo_batch(batch);
  EXPECT_TRUE(h.cached_analysis(a));
  // Undo carries the row back, but the stale row it had replaced does not return.
  EXPECT_FALSE(h.cached_analysis(path("f/b.pdf")));
}

TEST_F(HistoryTest, FoldersUnderAndDirectlyIn) {
  History h;
  // "a/bc" begins with the same characters as "a/b" without lying inside it, so a bare prefix
  // comparison would wrongly pick up the sibling.
  auto direct = file("a/b/x.pdf"), deeper = file("a/b/c/y.pdf"), sibling = file("a/bc/z.pdf");
  for (const auto& p : {direct, deeper, sibling}) {
    h.index_file(p, "text", "invoice", "", "", "{}", "s");
  }
  std::vector<std::string> under;
  for (const auto& f : h.indexed_under(path("a/b") + "/")) {
    under.push_back(f.path);
  }
  EXPECT_EQ(under, (std::vector<std::string>{direct, deeper}));
  // The folder is spelled untidily on purpose and must still match the stored paths. Only x.pdf
  // counts, since y.pdf lies one level deeper.
  EXPECT_EQ(h.cached_analysis_count(path("a//b/.")), 1);
  auto results = h.search_files("invoice", 200, path("a/b"));
  EXPECT_EQ(results.size(), 2u);
  // Forgetting covers only files directly in the folder, while the search above also reached the
  // deeper one. y.pdf and z.pdf remain.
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
  // The two spellings of downloads merge into one entry, shown as in the newest row, c.pdf, which
  // also puts it first. The relative path and the folder that is not on disk are left out.
  EXPECT_EQ(h.indexed_folders(), (std::vector<std::string>{path("downloads"), path("Other")}));
  h.forget_folder(path("downloads"));
  // Forgetting is exact about case: a.pdf under "Downloads" survives, and being older than b.pdf
  // it now comes after "Other".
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
  // both.pdf matches two words and leads. The others match one word each, so the one indexed later
  // comes first.
  EXPECT_EQ(names(h.search_files("invoice acme")),
            (std::vector<std::string>{"both.pdf", "newer.pdf", "one.pdf"}));
  EXPECT_EQ(h.index_count(), 4) << "the stale row was deleted";
  // Words match inside longer ones, here "voice" in "invoice".
  EXPECT_EQ(names(h.search_files("voice")).size(), 3u);
  // Case folding turns ß into ss, which simple lowercasing would not do.
  EXPECT_EQ(names(h.search_files("STRASSE")), (std::vector<std::string>{"de.txt"}));
  // A blank query finds nothing rather than everything.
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
  // Each é takes two bytes in UTF-8, so 4000 characters are 8000 bytes; a cut by bytes would give
  // a different size.
  EXPECT_EQ(h.cached_analysis("/x")->content.size(), 8000u);
}

TEST_F(HistoryTest, DeferredIndexWritesCommitWithTheNextOperation) {
  {
    History h;
    h.index_file("/a", "text", "a", "", "", "", "", Commit::Deferred);
    h.index_file("/b", "text", "b", "", "", "", "", Commit::Deferred);
    h.commit();
    // No explicit commit follows this row, so it depends on the next call to write it out.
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
      // Every tenth row commits at once and the rest are deferred, so open writes overlap with the
      // other threads' calls. The commit after the loop covers the last nine, 291 to 299.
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
      // The result is ignored because it depends on how far the indexer has got. The search also
      // deletes stale rows, so it must not take live ones with them.
      h.search_files("needle");
    }
  });
  indexer.join();
  journaler.join();
  searcher.join();
  // The journaled /j paths were never indexed, so they add nothing to this count.
  EXPECT_EQ(h.index_count(), kRows);
  EXPECT_EQ(h.list_batches()[0].count, kRows);
}

TEST(PathTests, UnderAndDirectlyIn) {
  struct Case {
    std::string path;
    std::string folder;
    bool under;
    bool directly;
  };
  // A folder counts as under itself but not as directly in itself. Doubled slashes, "." parts and
  // trailing slashes make no difference, and a relative path never matches an absolute folder.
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
