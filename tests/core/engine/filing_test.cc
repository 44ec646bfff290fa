// One Rename of files into several folders through the engine: grouped by
// folder, folders made, batches joined into one undo, a folder that cannot be
// written refusing all before any file moves, edits learnt.

#include "core/engine/filing.h"

#include <gtest/gtest.h>

#include "core/naming/correction_store.h"
#include "support/temp_home.h"

namespace quillet::engine {
namespace {

namespace fs = std::filesystem;

// Tries file_items and learn_name_edits on real files in a temporary home. Each item pairs a
// proposal with a destination folder, and the tests follow it through the folder check, the move
// and the undo. The fixture's engine and the tests share one journal, so a test can undo what the
// engine has just filed.
class FilingTest : public test_support::HomeTest {
protected:
  FilingItem item(const std::string& name, const std::string& new_name, const std::string& folder) {
    const fs::path path = home() / "in" / name;
    test_support::write_text(path, name);
    RenameProposal p;
    p.path = path.string();
    p.new_name = new_name;
    // The stamp is taken after the write, so it describes the file as the engine will find it.
    p.analysed = util::file_stamp(p.path);
    return {p, folder};
  }

  // Must stay declared before engine_: members are initialised in order of declaration, and
  // engine_ is built from this pointer.
  std::shared_ptr<journal::History> history_ = std::make_shared<journal::History>();
  Engine engine_{std::shared_ptr<model::VisionBackend>(model::create_backend(config::Settings{})),
                 history_};
};

TEST_F(FilingTest, FoldersAreMadeAndTheirBatchesUndoneAsOne) {
  const std::string bills = (home() / "Filed" / "Bills").string();
  const std::string letters = (home() / "Filed" / "Letters").string();
  // An empty folder means the file is renamed where it is, so d stays in "in".
  const std::vector<FilingItem> items = {
      item("a.txt", "power-bill.txt", bills), item("b.txt", "council-letter.txt", letters),
      item("c.txt", "water-bill.txt", bills), item("d.txt", "d-renamed.txt", "")};
  const FilingResult filed = file_items(engine_, items, "document", {});
  ASSERT_FALSE(filed.refused);
  EXPECT_EQ(filed.renamed, 4);
  // new_paths follows the order of the items, not the grouping by folder: index 3 is d, although a
  // and c are filed together.
  EXPECT_EQ(filed.new_paths[0], bills + "/power-bill.txt");
  EXPECT_EQ(filed.new_paths[3], (home() / "in" / "d-renamed.txt").string());
  for (const auto& path : filed.new_paths) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  // Bills is named by two items but listed once, and the empty folder isn't listed.
  EXPECT_EQ(filed.folders_named, (std::vector<std::string>{bills, letters}));
  const auto batches = history_->latest_undoable_apply();
  // Four files make three batches: Bills with a and c, Letters with b, and "in" with d.
  EXPECT_EQ(batches.size(), 3u) << "one batch per folder, joined into one Rename";
  history_->undo_batches(batches);
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    EXPECT_TRUE(fs::exists(home() / "in" / name)) << name;
  }
  // Filed didn't exist either, so undo has to remove the parent as well as the two folders inside
  // it.
  EXPECT_FALSE(fs::exists(home() / "Filed")) << "the folders the Rename made went with it";
}

TEST_F(FilingTest, AFolderThatCannotBeWrittenRefusesBeforeAnyFileMoves) {
  const std::string ok = (home() / "Out" / "Fine").string();
  const std::string locked = (home() / "Out" / "Locked").string();
  // The writable folder comes first, so checking each folder just before filing into it would
  // already have moved a.txt.
  const std::vector<FilingItem> items = {item("a.txt", "a2.txt", ok),
                                         item("b.txt", "b2.txt", locked)};
  // An empty string lets the folder through; other text refuses the whole Rename and comes back
  // unchanged in refused.
  const FilingResult filed = file_items(engine_, items, "document", [&](const std::string& folder) {
    return folder == locked ? std::string("You can't write to Locked") : std::string();
  });
  ASSERT_TRUE(filed.refused);
  EXPECT_EQ(*filed.refused, "You can't write to Locked");
  EXPECT_TRUE(filed.refused_permission);
  EXPECT_EQ(filed.refused_folder, locked);
  EXPECT_EQ(filed.renamed, 0);
  EXPECT_TRUE(fs::exists(home() / "in" / "a.txt") && fs::exists(home() / "in" / "b.txt"));
  EXPECT_FALSE(fs::exists(ok)) << "no folder is left behind";
}

TEST_F(FilingTest, EditedNamesAreLearnt) {
  // Each pair is the proposed name, then the name the user settled on.
  EXPECT_FALSE(learn_name_edits({{"acme-invoice.pdf", "acme-invoice.pdf"}}))
      << "a name taken as proposed teaches nothing";
  EXPECT_TRUE(learn_name_edits({{"globex-invoice.pdf", "initech-invoice.pdf"}}));
  // A fresh store finds the rule, so it was saved and not just held in memory.
  EXPECT_FALSE(naming::CorrectionStore().list_rules().empty());
}

} // namespace
} // namespace quillet::engine
