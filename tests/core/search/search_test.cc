// One search, without a host: embeddings, the model's judgement, keywords
// without a model server, and the stop, each seen through its events.

#include "core/search/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/model/vision_backend.h"
#include "support/model_server.h"
#include "support/temp_home.h"

namespace quillet::search {
namespace {

namespace fs = std::filesystem;
using test_support::ModelServer;

class SearchRunTest : public test_support::HomeTest {
protected:
  void SetUp() override {
    server_.start();
    folder_ = home() / "docs";
    fs::create_directories(folder_);
  }

  // Settings whose model endpoints are nowhere unless given.
  static config::Settings settings(const std::string& base = {}, const std::string& fallback = {}) {
    const std::string nowhere = test_support::unused_base_url();
    config::Settings s;
    s.base_url = base.empty() ? nowhere : base;
    s.fallback_base_url = fallback.empty() ? nowhere : fallback;
    s.max_retries = 0;
    s.request_timeout = 10;
    return s;
  }

  std::shared_ptr<engine::Engine> engine_for(const config::Settings& s) {
    return std::make_shared<engine::Engine>(
        std::shared_ptr<model::VisionBackend>(model::create_backend(
            s, [](double) {}, model::LoadWait{0.2, 0.05})),
        history_);
  }

  // Writes `name` in the folder; indexes it with its content when `index`.
  std::string file(const std::string& name, const std::string& content, bool index = true) {
    const fs::path path = folder_ / name;
    test_support::write_text(path, content);
    if (index) {
      history_->index_file(path.string(), "text", content, "generic");
    }
    return path.string();
  }

  // Runs one search to its end and keeps every event.
  std::vector<Event> run_search(
      const std::string& query, const config::Settings& s, std::shared_ptr<engine::Engine> engine,
      engine::StopFn stopped = [] { return false; }) {
    Sources sources;
    sources.history = history_.get();
    sources.engine = std::move(engine);
    sources.live = std::make_shared<const config::Settings>(s);
    std::vector<Event> events;
    run({folder_.string(), query}, sources, stopped, [&](Event e) { events.push_back(e); });
    return events;
  }

  static std::vector<Match> matches(const std::vector<Event>& events) {
    std::vector<Match> out;
    for (const auto& e : events) {
      if (const auto* m = std::get_if<Matches>(&e)) {
        EXPECT_FALSE(m->matches.empty()) << "an event of matches holds some";
        out.insert(out.end(), m->matches.begin(), m->matches.end());
      }
    }
    return out;
  }

  static std::vector<Progress> progress(const std::vector<Event>& events, Progress::Step step) {
    std::vector<Progress> out;
    for (const auto& e : events) {
      if (const auto* p = std::get_if<Progress>(&e); p && p->step == step) {
        out.push_back(*p);
      }
    }
    return out;
  }

  // The End, which must be the last event and the only one.
  static End end_of(const std::vector<Event>& events) {
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const Event& e) { return std::holds_alternative<End>(e); }),
              1);
    if (events.empty() || !std::holds_alternative<End>(events.back())) {
      ADD_FAILURE() << "the search did not end with an End";
      return {};
    }
    return std::get<End>(events.back());
  }

  static std::string name_of(const Match& m) { return fs::path(m.file.path).filename().string(); }

  ModelServer server_;
  std::shared_ptr<journal::History> history_ = std::make_shared<journal::History>();
  fs::path folder_;
};

// Embeddings rank the rows by similarity, embedding each new text once, with
// a score; the model is never asked to judge.
TEST_F(SearchRunTest, EmbeddingsRankTheRowsWithAScore) {
  file("boat.txt", "sailing boat harbor regatta");
  file("tax.txt", "income tax return form");
  config::Settings s = settings({}, server_.base_url());
  s.use_embeddings = true;
  const auto events = run_search("sailing boat harbor regatta", s, nullptr);

  const auto embedding = progress(events, Progress::Step::Embedding);
  ASSERT_EQ(embedding.size(), 1u);
  EXPECT_EQ(embedding[0].done, 2u);
  EXPECT_EQ(embedding[0].total, 2u);
  const auto found = matches(events);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(name_of(found[0]), "boat.txt");
  EXPECT_EQ(found[0].reason, Reason::Embedding);
  ASSERT_TRUE(found[0].score.has_value());
  EXPECT_GE(*found[0].score, 0.8);
  const End end = end_of(events);
  EXPECT_EQ(end.ending, End::Ending::Searched);
  EXPECT_EQ(end.mode, "embeddings \u00b7 qwen3-embedding:0.6b");
  EXPECT_EQ(end.count, found.size());
  EXPECT_FALSE(end.stopped);
  EXPECT_GE(server_.count("/api/embed"), 1);
  EXPECT_EQ(server_.count("/v1/chat/completions"), 0) << "no model judging";
}

// With a model server: the new file is read first, a file holding every
// word of the query is found without judgement, the rest is judged, and the
// mode comes back from the judged search.
TEST_F(SearchRunTest, TheJudgeSearchesAfterTheNewFilesAreRead) {
  file("telekom.txt", "Telekom invoice for March");
  file("gas.txt", "gas bill");
  file("ticket.txt", "tram ticket", false);
  server_.add_rule({.contains = {"semantic file search"}, .reply = "1, 2"});
  const config::Settings s = settings(server_.base_url());
  const auto events = run_search("telekom invoice", s, engine_for(s));

  const auto reading = progress(events, Progress::Step::ReadingNew);
  ASSERT_EQ(reading.size(), 1u);
  EXPECT_EQ(reading[0].done, 1u);
  EXPECT_EQ(reading[0].total, 1u);
  EXPECT_EQ(progress(events, Progress::Step::Judging).size(), 1u);
  const auto found = matches(events);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(name_of(found[0]), "telekom.txt");
  EXPECT_EQ(found[0].reason, Reason::EveryWord);
  EXPECT_FALSE(found[0].score.has_value());
  std::set<std::string> judged;
  for (std::size_t i = 1; i < found.size(); ++i) {
    EXPECT_EQ(found[i].reason, Reason::Judge) << name_of(found[i]);
    judged.insert(name_of(found[i]));
  }
  EXPECT_EQ(judged, (std::set<std::string>{"gas.txt", "ticket.txt"}));
  const End end = end_of(events);
  EXPECT_EQ(end.mode, "AI judge");
  EXPECT_EQ(end.count, 3u);
  EXPECT_FALSE(end.unread.has_value()) << "the model read every file";
  EXPECT_EQ(end.files.size(), 3u);
  for (const auto& body : server_.chat_bodies()) {
    const std::string text = body.dump();
    if (text.find("semantic file search") != std::string::npos) {
      EXPECT_EQ(text.find("telekom.txt"), std::string::npos) << "never put to the judge";
    }
  }
}

// Without a model server the index's words answer; only when they find
// nothing are the files the model never read read without it, and what
// could not be read is counted.
TEST_F(SearchRunTest, WithoutAServerKeywordsAnswerAndUnreadFilesAreCounted) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> indexed;
    std::vector<std::pair<std::string, std::string>> unindexed;
    const char* query;
    std::vector<std::string> found;
    std::size_t unread;
    bool read_locally;
  };
  const Case cases[] = {
      {"the index finds it",
       {{"report.txt", "quarterly report"}},
       {{"new.txt", "report"}},
       "report",
       {"report.txt"},
       1,
       false},
      {"an unread file read here",
       {{"a.txt", "holiday plans"}},
       {{"b.txt", "annual report"}},
       "report",
       {"b.txt"},
       0,
       true},
      {"nothing readable matches",
       {{"a.txt", "holiday plans"}},
       {{"photo.jpg", "not an image"}, {"c.txt", "recipe"}},
       "report",
       {},
       1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    for (const auto& [name, content] : c.indexed) {
      file(name, content);
    }
    for (const auto& [name, content] : c.unindexed) {
      file(name, content, false);
    }
    const auto events = run_search(c.query, settings(), nullptr);
    std::vector<std::string> names;
    for (const auto& m : matches(events)) {
      EXPECT_EQ(m.reason, Reason::Keyword);
      names.push_back(name_of(m));
    }
    EXPECT_EQ(names, c.found);
    EXPECT_EQ(progress(events, Progress::Step::ReadingLocal).empty(), !c.read_locally);
    const End end = end_of(events);
    EXPECT_EQ(end.mode, "keyword (no model server)");
    EXPECT_EQ(end.unread, std::optional<std::size_t>(c.unread));
    EXPECT_EQ(end.count, c.found.size());
  }
  EXPECT_EQ(server_.count("/v1/chat/completions"), 0);
}

// The stop asked while new files are read ends the search before any is
// searched: nothing is found, and the end says it stopped.
TEST_F(SearchRunTest, TheStopEndsTheSearchWhileNewFilesAreRead) {
  for (int i = 0; i < 4; ++i) {
    file("f" + std::to_string(i) + ".txt", "Invoice " + std::to_string(i) + " from Acme", false);
  }
  server_.add_rule({.contains = {"semantic file search"}, .reply = "1"});
  const config::Settings s = settings(server_.base_url());
  bool stop = false;
  Sources sources;
  sources.history = history_.get();
  sources.engine = engine_for(s);
  sources.live = std::make_shared<const config::Settings>(s);
  std::vector<Event> events;
  run(
      {folder_.string(), "invoice"}, sources, [&] { return stop; },
      [&](Event e) {
        if (std::holds_alternative<Progress>(e)) {
          stop = true;
        }
        events.push_back(e);
      });
  EXPECT_FALSE(progress(events, Progress::Step::ReadingNew).empty());
  EXPECT_TRUE(matches(events).empty());
  const End end = end_of(events);
  EXPECT_EQ(end.ending, End::Ending::Stopped);
  EXPECT_TRUE(end.stopped);
  EXPECT_TRUE(end.mode.empty());
  EXPECT_EQ(end.files.size(), 4u);
  for (const auto& body : server_.chat_bodies()) {
    EXPECT_EQ(body.dump().find("semantic file search"), std::string::npos) << "never judged";
  }
}

} // namespace
} // namespace quillet::search
