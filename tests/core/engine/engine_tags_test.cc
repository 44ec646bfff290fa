// The engine's tagging: a run's fields written as tags and a comment,
// journaled and undone, refused where no extended attributes are kept, and
// settled after an interruption.

#include "core/engine/engine.h"

#include <optional>

#include <gtest/gtest.h>

#include "core/engine/engine_fixture.h"
#include "core/util/xattrs.h"
#include "support/temp_home.h"

namespace quillet::engine {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

// Checks what tagging leaves in two places, the files' extended attributes and the journal, and
// that undo brings the attributes back. One test runs the whole path from the engine through the
// search index to undo, one makes a folder refuse attributes, and one writes journal entries
// directly, without the engine. Closing history_ and making a new History plays a restart, so the
// undo that follows has to work from what was stored.
TEST_F(EngineTest, TagsAreWrittenJournaledAndUndoneByBatchAndByFile) {
  auto a = file("a.txt", "a");
  auto b = file("b.txt", "b");
  // a starts with a tag and a comment of its own. Tagging adds to the tags but replaces the
  // comment, so undo has to restore both old values.
  util::set_xattr(a, util::XDG_TAGS, "work");
  util::set_xattr(a, util::XDG_COMMENT, "mine");
  // Only a is indexed, which is why the listing of the folder further down holds one entry
  // although two files are tagged.
  history_->index_file(a, "text", "a", "document", "a", "{}");
  std::vector<RenameProposal> proposals = {
      {.path = a,
       .new_name = "acme_invoice.txt",
       .fields = {{"date", "2024-03-15"}, {"sender", "acme, corp"}, {"doctype", "Work"}}},
      {.path = b, .new_name = "b2.txt", .fields = {{"sender", "unknown"}, {"topic", "rent"}}},
  };
  ApplyResult r = engine_->tag(proposals, "document");
  ASSERT_TRUE(r.batch_id);
  EXPECT_EQ(r.renamed, 2);
  EXPECT_TRUE(fs::exists(a) && fs::exists(b)) << "the files keep their names";
  // The old tag stays in front. Commas separate tags, so "acme, corp" loses its comma, and "Work"
  // adds nothing because it differs from "work" only in case. The comment below keeps both values
  // as they were given.
  EXPECT_EQ(util::get_xattr(a, util::XDG_TAGS), "work,2024-03-15,acme corp");
  EXPECT_EQ(util::get_xattr(a, util::XDG_COMMENT),
            "date: 2024-03-15, sender: acme, corp, doctype: Work");
  // A sender of "unknown" counts as no value: it reaches neither the tags nor the comment.
  EXPECT_EQ(util::get_xattr(b, util::XDG_TAGS), "rent");
  EXPECT_EQ(util::get_xattr(b, util::XDG_COMMENT), "topic: rent");
  // Search finds a file by a tag written on it, by words and by the model,
  // which is shown the tags beside the name.
  auto found = history_->search_files("2024-03-15");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, a);
  EXPECT_EQ(found[0].tags, "work,2024-03-15,acme corp");
  const auto under = history_->indexed_under((home() / "in").string());
  ASSERT_EQ(under.size(), 1u);
  EXPECT_EQ(under[0].tags, "work,2024-03-15,acme corp");
  // The reply "1" is the number of an entry in the listing sent to the model, so it picks a.
  server_.add_rule({.contains = {"Query: work things"}, .reply = "1"});
  const auto judged = engine_->semantic_search("work things", under).matches;
  ASSERT_EQ(judged.size(), 1u);
  const std::string listing =
      server_.requests("/v1/chat/completions").back().json()["messages"][1]["content"][0]["text"];
  EXPECT_NE(listing.find("1. a [tags: work,2024-03-15,acme corp] \u2014 a"), std::string::npos)
      << listing;

  const auto rows = history_->batch_renames(*r.batch_id);
  ASSERT_EQ(rows.size(), 2u);
  // Tagging moves no file, so its row has the same old and new name and the change is in the tags.
  EXPECT_EQ(rows[0].old_name, "a.txt");
  EXPECT_EQ(rows[0].new_name, "a.txt");
  EXPECT_EQ(rows[0].tags, "work,2024-03-15,acme corp");

  // One file undone by itself, after a restart.
  history_->close();
  history_ = std::make_shared<journal::History>();
  // The row id was read before the restart and must still find the same row, here b's.
  auto [ok, problem] = history_->undo_rename(rows[1].id);
  EXPECT_TRUE(ok) << problem.value_or("");
  // An attribute that was absent before is removed again, not left as an empty value.
  EXPECT_EQ(util::get_xattr(b, util::XDG_TAGS), std::nullopt) << "b had no tags";
  EXPECT_EQ(util::get_xattr(b, util::XDG_COMMENT), std::nullopt);
  // The rest with the batch.
  const journal::UndoOutcome undone = history_->undo_batch(*r.batch_id);
  // b was already undone by itself, so the batch counts only a.
  EXPECT_EQ(undone.count, 1);
  EXPECT_TRUE(undone.problems.empty());
  EXPECT_EQ(util::get_xattr(a, util::XDG_TAGS), "work");
  EXPECT_EQ(util::get_xattr(a, util::XDG_COMMENT), "mine");
  EXPECT_TRUE(history_->search_files("2024-03-15").empty()) << "the tags left the index too";
}

TEST_F(EngineTest, TaggingIsRefusedPerFileWhereNoExtendedAttributesAreKept) {
  auto a = file("a.txt", "a");
  const fs::path elsewhere = home() / "stick" / "b.txt";
  write_text(elsewhere, "b");
  std::vector<RenameProposal> proposals = {
      {.path = elsewhere.string(), .new_name = "b.txt", .fields = {{"sender", "acme"}}},
      {.path = a, .new_name = "a.txt", .fields = {{"sender", "globex"}}},
  };
  // Holds until the end of the test, so the tagging and the checks after it all see a folder
  // without attributes.
  const util::NoXattrsUnder stick((home() / "stick").string());
  ApplyResult r = engine_->tag(proposals, "document");
  EXPECT_EQ(r.renamed, 1);
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].second, NO_TAGS_HERE);
  // Outcomes follow the order of the proposals. The refused file comes first to show that it
  // doesn't stop the one after it, and a tagged file is reported as Renamed.
  EXPECT_EQ(r.outcomes[0], ApplyOutcome::Failed);
  EXPECT_EQ(r.outcomes[1], ApplyOutcome::Renamed);
  EXPECT_EQ(util::get_xattr(a, util::XDG_TAGS), "globex");
  ASSERT_TRUE(r.batch_id);
  EXPECT_EQ(history_->batch_renames(*r.batch_id).size(), 1u) << "the refused file is not journaled";
}

TEST_F(EngineTest, AnInterruptedTaggingIsSettledByTheFilesAttributes) {
  auto a = file("a.txt", "a");
  auto b = file("b.txt", "b");
  const std::int64_t batch = history_->start_batch(home().string(), "document");
  // a's tags were written before the process ended, b's were not.
  history_->begin_tagging(batch, a, {{util::XDG_TAGS, std::nullopt}}, {{util::XDG_TAGS, "x"}});
  // Each entry is given the values before and the values to be written, so a later look at the
  // file can tell which of the two it holds.
  history_->begin_tagging(batch, b, {{util::XDG_TAGS, std::nullopt}}, {{util::XDG_TAGS, "y"}});
  util::set_xattr(a, util::XDG_TAGS, "x");
  history_->close();
  history_ = std::make_shared<journal::History>();
  const auto rows = history_->batch_renames(batch);
  // a holds the recorded "x", so its entry stands and can be undone; b still has no tags, so its
  // entry is gone.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].old_name, "a.txt");
  EXPECT_EQ(history_->undo_batch(batch).count, 1);
  EXPECT_EQ(util::get_xattr(a, util::XDG_TAGS), std::nullopt);
}

} // namespace
} // namespace quillet::engine
