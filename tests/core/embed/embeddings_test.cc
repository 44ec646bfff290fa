/*
 * Checks how file texts are embedded, how their vectors are stored and how rank orders files for a
 * query. rank reuses a stored vector while the hash of the file's text still fits, has the rest
 * embedded in batches, embeds the query and returns the best scores. Requests go to a local test
 * server that records them, so they can be counted and read. The selection tests fix the scores
 * beforehand by putting made-up vectors in the store under the matching hash.
 */
#include "core/embed/embeddings.h"

#include <algorithm>
#include <cmath>

#include <functional>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "support/model_server.h"
#include "support/temp_home.h"

namespace quillet::embed {
namespace {

journal::IndexedFile item(const std::string& path, const std::string& proposed,
                          const std::string& content) {
  return {path, "text", content, 0, proposed};
}

TEST(Embeddings, HelpersAndWireBytes) {
  EXPECT_EQ(ollama_base(""), "http://127.0.0.1:11434");
  EXPECT_EQ(ollama_base("http://127.0.0.1:11434/v1/"), "http://127.0.0.1:11434");
  EXPECT_EQ(ollama_base("http://h:1/"), "http://h:1");
  // Dashes in the proposed name become spaces, so its words stand alone; the content follows on a
  // new line.
  EXPECT_EQ(searchable_text(item("/a", "acme-invoice-march", "body")), "acme invoice march\nbody");
  // 1.0f is the bytes 00 00 80 3F, lowest byte first. The length 8 is given because the literal
  // starts with a zero byte and would otherwise end there.
  EXPECT_EQ(vector_to_blob(normalize({1, 0})), std::string("\x00\x00\x80\x3F\x00\x00\x00\x00", 8));
  EXPECT_EQ(blob_to_vector(vector_to_blob({0.5f, -2.0f})), (Vector{0.5f, -2.0f}));
  EXPECT_EQ(normalize({0, 0}), (Vector{0, 0}));
  Embedder e("", "qwen3-embedding:0.6b");
  // The tag after the colon does not count here: the model under :latest serves for :0.6b, while
  // another name with the same tag does not.
  EXPECT_TRUE(e.is_pulled(std::vector<std::string>{"qwen3-embedding:latest"}));
  EXPECT_FALSE(e.is_pulled(std::vector<std::string>{}));
  EXPECT_FALSE(e.is_pulled(std::vector<std::string>{"other:0.6b"}));
}

class RankTest : public test_support::HomeTest {
protected:
  void SetUp() override { server_.start(); }
  test_support::ModelServer server_;
};

TEST_F(RankTest, EmbedsNewFilesInBatchesAndReusesVectors) {
  Embedder embedder(server_.base_url(), "qwen3-embedding:0.6b", 10);
  EXPECT_TRUE(embedder.available());
  EXPECT_EQ(embedder.list_models(), std::vector<std::string>{"qwen3-embedding:0.6b"});
  EXPECT_TRUE(embedder.is_pulled());
  server_.clear_requests();

  std::vector<journal::IndexedFile> items;
  // 130 files make batches of 64, 64 and 2, and the query goes in a fourth request of its own.
  // Only number 7 shares words with the query.
  for (int i = 0; i < 130; ++i) {
    items.push_back(
        item("/f/" + std::to_string(i), "file-" + std::to_string(i),
             i == 7 ? "harbor lantern invoice" : "unrelated words " + std::to_string(i)));
  }
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  std::vector<Ranked> ranked;
  {
    EmbedStore store;
    ranked = rank(items, "harbor lantern invoice", embedder, store, 0.4, 50,
                  [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); });
  }
  auto calls = server_.requests("/api/embed");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].json()["input"].size(), 64u);
  EXPECT_EQ(calls[1].json()["input"].size(), 64u);
  EXPECT_EQ(calls[2].json()["input"].size(), 2u);
  EXPECT_EQ(calls[3].json()["input"], nlohmann::json::array({"harbor lantern invoice"}));
  EXPECT_EQ(progress,
            (std::vector<std::pair<std::size_t, std::size_t>>{{64, 130}, {128, 130}, {130, 130}}));
  ASSERT_FALSE(ranked.empty());
  EXPECT_EQ(ranked[0].item.path, "/f/7");
  EXPECT_GT(ranked[0].score, 0.8);

  server_.clear_requests();
  {
    // The store is opened anew, so the vectors must come from the database file and not from
    // memory.
    EmbedStore store;
    rank(items, "harbor", embedder, store);
  }
  EXPECT_EQ(server_.count("/api/embed"), 1) << "only the query";
  EXPECT_TRUE(std::filesystem::exists(config::embeddings_db_path()));
}

TEST(RankSelection, ThresholdNearMissAndLimit) {
  test_support::TempHome home;
  test_support::ModelServer server;
  server.start();
  Embedder embedder(server.base_url());
  // A one-word query embeds to one axis q; a stored vector s·q + √(1−s²)·u,
  // with u another axis, scores exactly s against it.
  const Vector q = test_support::embed_text("needle", 64);
  const std::size_t axis =
      static_cast<std::size_t>(std::max_element(q.begin(), q.end()) - q.begin());
  const std::size_t other = (axis + 1) % q.size();
  int round = 0;
  auto run = [&](const std::vector<double>& scores,
                 const std::function<bool(const journal::IndexedFile&)>& keep = {}) {
    // Runs use the same paths, so a new database for each keeps the vectors of an earlier run out
    // of this one.
    EmbedStore store(home.path() / ("e" + std::to_string(++round) + ".db"));
    std::vector<journal::IndexedFile> items;
    for (std::size_t i = 0; i < scores.size(); ++i) {
      auto it = item("/s/" + std::to_string(i), "", "x" + std::to_string(i));
      Vector v(q.size(), 0.0f);
      // For a score of 0.6 the other entry is 0.8, and 0.36 + 0.64 = 1, so the vector has length
      // one and needs no scaling.
      v[axis] = static_cast<float>(scores[i]);
      v[other] = static_cast<float>(std::sqrt(1 - scores[i] * scores[i]));
      // The hash must be that of the searchable text rank will see; otherwise the vector counts as
      // stale and is replaced by one from the server.
      store.put(it.path, text_hash(searchable_text(it)), "m", v);
      items.push_back(it);
    }
    store.commit();
    std::vector<double> got;
    for (const auto& r : rank(items, "needle", embedder, store, 0.4, 50, {}, keep)) {
      // The vectors hold floats, which do not meet 0.35 exactly; rounding to three places lets the
      // scores be compared with ==.
      got.push_back(std::round(r.score * 1000) / 1000);
    }
    return got;
  };
  // None of the four reaches 0.4, but the best, 0.35, is close enough for the top three to be
  // given. In the next run the best is 0.29 and the result is empty. Once a score reaches 0.4,
  // weaker ones are left out, as 0.1 is in the third.
  EXPECT_EQ(run({0.35, 0.2, 0.1, 0.3}), (std::vector<double>{0.35, 0.3, 0.2})) << "near miss";
  EXPECT_TRUE(run({0.29, 0.2, 0.1}).empty());
  EXPECT_EQ(run({0.5, 0.1, 0.45}), (std::vector<double>{0.5, 0.45}));
  std::vector<double> many;
  // Scores run from 0.4 to 0.795 in steps of 0.005. The best 50 are numbers 79 down to 30, and 0.4
  // + 30 * 0.005 = 0.55.
  for (int i = 0; i < 80; ++i) {
    many.push_back(0.4 + i * 0.005);
  }
  auto best = run(many);
  ASSERT_EQ(best.size(), 50u);
  EXPECT_EQ(best.front(), 0.795);
  EXPECT_EQ(best.back(), 0.55);

  // Refused items give their places to the next ones, near misses included.
  const auto not_first = [](const journal::IndexedFile& f) { return f.path != "/s/0"; };
  EXPECT_EQ(run({0.5, 0.1, 0.45}, not_first), (std::vector<double>{0.45}));
  EXPECT_EQ(run({0.35, 0.2, 0.1, 0.3}, not_first), (std::vector<double>{0.3, 0.2, 0.1}));
  // Refusing numbers 70 to 79 moves the window down by ten: number 69 scores 0.745 and number 20
  // scores 0.5.
  const auto not_top_ten = [](const journal::IndexedFile& f) {
    return std::stoi(f.path.substr(3)) < 70;
  };
  best = run(many, not_top_ten);
  ASSERT_EQ(best.size(), 50u);
  EXPECT_EQ(best.front(), 0.745);
  EXPECT_EQ(best.back(), 0.5);
}

TEST(RankSelection, EqualScoresKeepTheItemsOrder) {
  test_support::TempHome home;
  test_support::ModelServer server;
  server.start();
  Embedder embedder(server.base_url());
  const Vector q = test_support::embed_text("needle", 64);
  const std::size_t axis =
      static_cast<std::size_t>(std::max_element(q.begin(), q.end()) - q.begin());
  const std::size_t other = (axis + 1) % q.size();
  const auto odd = [](const journal::IndexedFile& f) {
    return std::stoi(f.path.substr(3)) % 2 == 1;
  };
  const auto paths = [](std::initializer_list<int> ns) {
    std::vector<std::string> out;
    for (int n : ns) {
      out.push_back("/t/" + std::to_string(n));
    }
    return out;
  };
  std::vector<std::string> first_fifty, first_fifty_odd;
  for (int i = 0; i < 50; ++i) {
    first_fifty.push_back("/t/" + std::to_string(i));
    first_fifty_odd.push_back("/t/" + std::to_string(2 * i + 1));
  }
  struct Case {
    const char* name;
    std::vector<double> scores;
    std::size_t limit;
    std::function<bool(const journal::IndexedFile&)> keep;
    std::vector<std::string> expected;
  };
  // With a limit of 3, the third row takes both 0.7s, items 1 and 3, then the earliest 0.5, item
  // 0. The near-miss rows give three items though more share the score.
  const std::vector<Case> cases = {
      {"ties cut at the limit", std::vector<double>(120, 0.6), 50, {}, first_fifty},
      {"refusals read past the first fifty", std::vector<double>(120, 0.6), 50, odd,
       first_fifty_odd},
      {"better scores first, ties in order", {0.5, 0.7, 0.5, 0.7, 0.5}, 3, {}, paths({1, 3, 0})},
      {"near miss among ties", {0.35, 0.35, 0.35, 0.35}, 50, {}, paths({0, 1, 2})},
      {"near miss among ties, refusals skipped",
       {0.35, 0.35, 0.35, 0.35, 0.35, 0.35},
       50,
       odd,
       paths({1, 3, 5})},
  };
  int round = 0;
  for (const auto& c : cases) {
    EmbedStore store(home.path() / ("t" + std::to_string(++round) + ".db"));
    std::vector<journal::IndexedFile> items;
    for (std::size_t i = 0; i < c.scores.size(); ++i) {
      auto it = item("/t/" + std::to_string(i), "", "y" + std::to_string(i));
      Vector v(q.size(), 0.0f);
      v[axis] = static_cast<float>(c.scores[i]);
      v[other] = static_cast<float>(std::sqrt(1 - c.scores[i] * c.scores[i]));
      store.put(it.path, text_hash(searchable_text(it)), "m", v);
      items.push_back(it);
    }
    store.commit();
    std::vector<std::string> got;
    for (const auto& r : rank(items, "needle", embedder, store, 0.4, c.limit, {}, c.keep)) {
      got.push_back(r.item.path);
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(RankConcurrencyTest, ALargeFolderRanksAsASmallOneDoes) {
  // Enough items that hashing and the vector lookups are shared out among
  // threads; the stale ones fall in different shares.
  test_support::TempHome home;
  test_support::ModelServer server;
  server.start();
  Embedder embedder(server.base_url());
  const Vector q = test_support::embed_text("needle", 64);
  const std::size_t axis =
      static_cast<std::size_t>(std::max_element(q.begin(), q.end()) - q.begin());
  const std::size_t other = (axis + 1) % q.size();
  const std::vector<std::size_t> stale = {100, 6000, 12000};
  EmbedStore store(home.path() / "large.db");
  std::vector<journal::IndexedFile> items;
  for (std::size_t i = 0; i < 12288; ++i) {
    const bool is_stale = std::find(stale.begin(), stale.end(), i) != stale.end();
    auto it = item("/l/" + std::to_string(i), "", is_stale ? "needle" : "x" + std::to_string(i));
    // Seven score levels, so each is shared by many items.
    const double s = 0.5 + static_cast<double>(i % 7) * 0.01;
    Vector v(q.size(), 0.0f);
    v[axis] = static_cast<float>(s);
    v[other] = static_cast<float>(std::sqrt(1 - s * s));
    // A hash that fits no current text marks the stored vector as outdated, so rank has to embed
    // these three again.
    store.put(it.path, is_stale ? "an older text" : text_hash(searchable_text(it)), "m", v);
    items.push_back(it);
  }
  store.commit();
  server.clear_requests();

  const auto ranked = rank(items, "needle", embedder, store, 0.4, 50);
  auto calls = server.requests("/api/embed");
  // One request carries the three stale files and one the query. The files have no proposed name,
  // so each text is a newline and the content.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].json()["input"], nlohmann::json::array({"\nneedle", "\nneedle", "\nneedle"}));
  std::vector<std::string> expected = {"/l/100", "/l/6000", "/l/12000"};
  // Level 6 scores 0.5 + 6 * 0.01 = 0.56, the best after the stale files, and belongs to items 6,
  // 13, 20 and so on. None of the stale numbers leaves remainder 6 when divided by 7, so none is
  // listed twice.
  for (std::size_t i = 6; expected.size() < 50; i += 7) {
    expected.push_back("/l/" + std::to_string(i));
  }
  std::vector<std::string> got;
  for (const auto& r : ranked) {
    got.push_back(r.item.path);
  }
  EXPECT_EQ(got, expected);
  ASSERT_EQ(ranked.size(), 50u);
  // A stale file now holds the query's own word and scores 1; index 3 is the first item of the top
  // level.
  EXPECT_NEAR(ranked[0].score, 1.0, 1e-6);
  EXPECT_NEAR(ranked[3].score, 0.56, 1e-6);

  // Every item, none lost between the shares: the stale ones first, then by
  // score level, each level in the items' order.
  expected = {"/l/100", "/l/6000", "/l/12000"};
  for (int level = 6; level >= 0; --level) {
    for (std::size_t i = static_cast<std::size_t>(level); i < items.size(); i += 7) {
      if (std::find(stale.begin(), stale.end(), i) == stale.end()) {
        expected.push_back("/l/" + std::to_string(i));
      }
    }
  }
  got.clear();
  // A minimum of 0 and a limit as large as the list let every item through, so a lost or doubled
  // one would show.
  for (const auto& r : rank(items, "needle", embedder, store, 0.0, items.size())) {
    got.push_back(r.item.path);
  }
  EXPECT_EQ(got, expected);
}

} // namespace
} // namespace quillet::embed
