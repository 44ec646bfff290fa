// The engine's semantic search: the judge's batches and replies, the words
// that find what it misses, and the tags an image is searched by.

#include "core/engine/engine.h"

#include <gtest/gtest.h>

#include "core/engine/engine_fixture.h"
#include "support/fixtures.h"
#include "support/model_server.h"
#include "support/temp_home.h"

namespace quillet::engine {
namespace {

namespace fs = std::filesystem;
using test_support::ModelServer;

TEST_F(EngineTest, SemanticSearchBatchesAndParsing) {
  std::vector<journal::IndexedFile> items;
  // The last field is the proposed name. File 65 has none, and loses its content below, so the
  // judge's list has to make do with its file name.
  for (int i = 1; i <= 65; ++i) {
    items.push_back({"/f/file" + std::to_string(i) + ".pdf", "text", "content " + std::to_string(i),
                     0, i == 65 ? "" : "name" + std::to_string(i)});
  }
  items[64].content = "";
  // Every batch gets this same reply. The second 3 is a duplicate and adds nothing, and the order
  // of the reply is kept.
  server_.add_rule({.contains = {"Query: q"}, .reply = "3, 1, 7, 3"});
  std::vector<int> progress;
  int match_calls = 0;
  auto [found, mode] =
      engine_->semantic_search("q", items,
                               {.on_progress = [&](int done, int) { progress.push_back(done); },
                                .on_match = [&](const auto&) { ++match_calls; }});
  EXPECT_EQ(progress, (std::vector<int>{30, 60, 65}));
  EXPECT_EQ(match_calls, 3);
  // The judge's numbers count from 1 within each batch: 3 means file 3 in the first, 30 + 3 = 33
  // in the second and 60 + 3 = 63 in the last.
  std::vector<std::string> paths;
  for (const auto& f : found) {
    paths.push_back(fs::path(f.path).filename().string());
  }
  // 7 is in range for the batches of 30 and out of range for the last one of 5.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"file3.pdf", "file1.pdf", "file7.pdf", "file33.pdf",
                                      "file31.pdf", "file37.pdf", "file63.pdf", "file61.pdf"}));
  EXPECT_EQ(mode, "AI judge");
  auto last = server_.requests("/v1/chat/completions").back().json();
  const std::string listing = last["messages"][1]["content"][0]["text"];
  // An entry shows the proposed name, or the file name where there is none, and then a dash and
  // the content. Without content the dash is left out too.
  EXPECT_NE(listing.find("5. file65.pdf"), std::string::npos);
  EXPECT_EQ(listing.find("5. file65.pdf \u2014"), std::string::npos);
  EXPECT_NE(listing.find("1. name61 \u2014 content 61"), std::string::npos);

  server_.add_rule({.contains = {"Query: none"}, .reply = "none"});
  match_calls = 0;
  EXPECT_TRUE(
      engine_->semantic_search("none", items, {.on_match = [&](const auto&) { ++match_calls; }})
          .matches.empty());
  // A batch without matches does not call on_match at all, not even with an empty list.
  EXPECT_EQ(match_calls, 0);

  // The stop is seen between batches: after two of them the last five files are not judged, and
  // the 3 + 3 matches found so far are returned.
  int batches = 0;
  auto stopped = engine_
                     ->semantic_search("q", items,
                                       {.on_progress = [&](int, int) { ++batches; },
                                        .should_stop = [&] { return batches >= 2; }})
                     .matches;
  EXPECT_EQ(batches, 2);
  EXPECT_EQ(stopped.size(), 6u);
}

// Files holding every word of the query are matches whatever the judge says,
// and are not put to it; a part whose judgement is cut off keeps its files
// that hold a word, and the search goes on.
TEST_F(EngineTest, WordsFindWhatTheJudgeMissesAndACutJudgementFallsBackToThem) {
  test_support::ModelServerOptions options;
  options.runaway_without_grammar = true; // a part no rule answers is cut off
  ModelServer runaway(options);
  runaway.start();
  runaway.add_rule({.contains = {"gas.pdf"}, .reply = "1"});
  config::Settings s = settings_;
  s.base_url = runaway.base_url();
  auto engine = make_engine(s);
  // t1 and t2 hold both words, t2 only through its proposed name, and skip the judge. The other
  // four go in parts of two: gas and photo, where the judge picks number 1, then phone and x,
  // whose judgement is cut off. Of those, only phone holds a word of the query.
  const std::vector<journal::IndexedFile> items = {
      {"/f/t1.pdf", "text", "Telekom INVOICE for March", 0, ""},
      {"/f/t2.pdf", "text", "", 0, "Telekom_Invoice_April"},
      {"/f/gas.pdf", "text", "gas bill", 0, ""},
      {"/f/photo.jpg", "image", "beach", 0, ""},
      {"/f/phone.pdf", "text", "telekom contract", 0, ""},
      {"/f/x.pdf", "text", "nothing here", 0, ""},
  };
  std::vector<std::string> reported;
  auto [found, mode] = engine->semantic_search(
      "telekom invoice", items,
      {.on_match =
           [&](const auto& m) {
             for (const auto& f : m) {
               reported.push_back("judged " + fs::path(f.path).filename().string());
             }
           },
       .on_word_match =
           [&](const auto& m, WordMatch how) {
             for (const auto& f : m) {
               reported.push_back((how == WordMatch::EveryWord ? "every " : "any ") +
                                  fs::path(f.path).filename().string());
             }
           }},
      2);
  // The order is that of the calls: files with every word come first, before any judgement, and
  // then the parts in turn.
  EXPECT_EQ(reported, (std::vector<std::string>{"every t1.pdf", "every t2.pdf", "judged gas.pdf",
                                                "any phone.pdf"}));
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[3].path, "/f/phone.pdf");
  EXPECT_EQ(mode, "AI judge, keywords for 1 part whose judgement was cut off");
  for (const auto& request : runaway.requests("/v1/chat/completions")) {
    const std::string listing = request.json()["messages"][1]["content"][0]["text"];
    EXPECT_EQ(listing.find("t1.pdf"), std::string::npos) << "never put to the judge: " << listing;
  }

  struct Case {
    const char* name;
    std::string query;
    WordMatch how;
    bool held;
  };
  const journal::IndexedFile bill{"/f/Rechnung.pdf", "text", "Deutsche Telekom", 0, "Phone_Bill"};
  const Case cases[] = {
      {"one word, other case", "TELEKOM", WordMatch::EveryWord, true},
      {"words in the name, proposal and text", "rechnung phone telekom", WordMatch::EveryWord,
       true},
      {"one word missing", "telekom gas", WordMatch::EveryWord, false},
      {"any of them", "telekom gas", WordMatch::AnyWord, true},
      {"no words", "   ", WordMatch::AnyWord, false},
  };
  // The words are looked for in the file name, the proposed name and the content taken together,
  // so one query may be spread over all three. A blank query has no words and matches nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(holds_words(bill, query_words(c.query), c.how), c.held);
  }
}

TEST_F(EngineTest, ImageSearchTagsAreOneShortLine) {
  // The line break, the tab and the double spaces each become one space. No comma is added, so
  // "outdoor" and "mountain" end up side by side.
  server_.add_rule({.contains = {"Tags:"}, .reply = "no people,  outdoor\n  mountain,\tsnow"});
  EXPECT_EQ(engine_->image_search_attrs({"image", "QUJD"}), "no people, outdoor mountain, snow");
  settings_.index_image_attributes = true;
  engine_ = make_engine(settings_);
  test_support::make_jpeg(home() / "in" / "hill.jpg", 300, 200);
  // With the setting on, the picture is asked about twice, for its fields and for its tags. The
  // indexed text is the fields joined by spaces, a bar and the cleaned tags, so a search can find
  // either.
  server_.add_rule({.contains = {"Extract naming fields"}, .reply = "hill | green | photo"});
  auto proposals = engine_->plan({(home() / "in/hill.jpg").string()}, &builtin("generic"));
  EXPECT_EQ(proposals[0].index_content, "hill green photo | no people, outdoor mountain, snow");
}

} // namespace
} // namespace quillet::engine
