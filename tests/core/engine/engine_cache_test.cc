// The engine's analysis cache: a folder planned again asks the model
// nothing, and each input of an analysis's signature invalidates it.

#include "core/engine/engine.h"

#include <functional>

#include <gtest/gtest.h>

#include "core/engine/engine_fixture.h"
#include "support/temp_home.h"

namespace quillet::engine {
namespace {

using test_support::write_text;

// Plans the same files more than once and tells from the cached flag and the requests the server
// received whether the model was asked again. A stored analysis is used only while its signature
// matches. The second test stores a baseline, changes one input at a time and plans again, going
// back to the baseline between rows so that they do not affect each other.
TEST_F(EngineTest, ReplanningAnUnchangedFolderIsFullyCached) {
  std::vector<std::string> files = {file("one.txt", "harbor lantern granite"),
                                    file("two.txt", "orchard violin teapot")};
  auto first = engine_->plan(files, &builtin("generic"));
  EXPECT_EQ(names(first),
            (std::vector<std::string>{"harbor-lantern-granite.txt", "orchard-violin-teapot.txt"}));
  EXPECT_FALSE(first[0].cached);
  EXPECT_EQ(chats(), 2);

  // The first plan made requests of its own; cleared here, the count below belongs to the second
  // plan alone.
  server_.clear_requests();
  const auto commits_before = history_->commit_count();
  auto second = engine_->plan(files, &builtin("generic"));
  EXPECT_EQ(server_.requests().size(), 0u) << "no model call and no health check";
  // Both files share one commit, so a cached plan does not write once per file.
  EXPECT_EQ(history_->commit_count() - commits_before, 1u);
  ASSERT_EQ(second.size(), 2u);
  for (const auto& p : second) {
    EXPECT_TRUE(p.cached);
    // The fields come back from the cache, but the model's raw reply does not.
    EXPECT_EQ(p.raw_output, "");
    EXPECT_EQ(p.profile_name, "generic");
  }
  EXPECT_EQ(names(second), names(first));
  EXPECT_EQ(second[0].fields, first[0].fields);
}

TEST_F(EngineTest, EachSignatureInputInvalidatesTheCache) {
  const std::string path = file("doc.txt", "harbor lantern");
  // Stores the analysis that the rows below are compared with.
  engine_->plan({path}, &builtin("generic"));
  struct Case {
    const char* name;
    std::function<void(config::Settings&, RunOptions&)> change;
    bool cached;
  };
  // The rows that stay cached change how a name is put together from the stored fields, or only
  // the model's name. The others change what the analysis itself is made from.
  const std::vector<Case> cases = {
      {"name format re-renders from the cache", [](auto&, auto& run) { run.name_format = "snake"; },
       true},
      {"date mode re-renders from the cache", [](auto&, auto& run) { run.date_mode = "prefix"; },
       true},
      {"quality", [](auto& s, auto&) { s.quality = "best"; }, false},
      {"jpeg quality", [](auto& s, auto&) { s.jpeg_quality = 70; }, false},
      {"instruction", [](auto&, auto& run) { run.instruction = "shorter"; }, false},
      {"constrained decoding", [](auto& s, auto&) { s.constrained_decoding = false; }, false},
      {"image attributes", [](auto& s, auto&) { s.index_image_attributes = true; }, false},
      {"model name is not part of it", [](auto& s, auto&) { s.model = "other-model"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes go into copies, so no row carries over into the next.
    config::Settings changed = settings_;
    RunOptions run = RunOptions::saved_defaults(settings_);
    run.profile = "generic";
    c.change(changed, run);
    EXPECT_EQ(make_engine(changed)->plan({path}, run, changed)[0].cached, c.cached);
    // A row that missed may have replaced the stored analysis with its own. Without this plan, a
    // later row that expects a hit could be compared with the wrong signature.
    engine_->plan({path}, &builtin("generic")); // back to the baseline signature
  }
  write_text(path, "harbor lantern edited");
  EXPECT_FALSE(engine_->plan({path}, &builtin("generic"))[0].cached) << "an edited file";
  // The edited text was analysed just above, so this miss is due to the temperature and not to the
  // edit.
  EXPECT_FALSE(engine_->plan({path}, &builtin("generic"), {.temperature = 0.8})[0].cached);
  EXPECT_FALSE(engine_->plan({path}, &builtin("generic"), {.use_cache = false})[0].cached);
  EXPECT_FALSE(engine_->plan({path}, &builtin("document"))[0].cached) << "another profile";
}

} // namespace
} // namespace quillet::engine
