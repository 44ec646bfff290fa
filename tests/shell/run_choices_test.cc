// The Rename page's current run choices: the files the watch and Search
// read are named with them, a refused analysis leaves the running one's in
// force, and none of them is ever written to config.json.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "shell/app_session.h"
#include "support/model_server.h"
#include "support/recording_host.h"
#include "support/temp_home.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

// A name with a date stamp in front and nothing in capitals: "kebab" with
// "prefix", where the saved defaults would give Pascal_Case and no stamp.
const std::regex KEBAB_DATED(R"(\d{4}-\d\d-\d\d-[^A-Z]+)");

class RunChoicesTest : public test_support::HomeTest {
protected:
  void SetUp() override {
    server_.start();
    settings_.base_url = server_.base_url();
    settings_.fallback_base_url = test_support::unused_base_url();
    settings_.manage_server = false;
    settings_.update_check = false;
    settings_.max_retries = 0;
    settings_.watched_folders = {"~/watched"};
    settings_.watch_poll_seconds = 0.05;
    fs::create_directories(home() / "watched");
    // On disk too: the configuration poll takes the watched folders from there.
    settings_.save();
  }

  void start(ReachableFn reachable = {}) {
    AppSession::Options options;
    options.settings = std::make_shared<config::SettingsStore>(settings_);
    options.reachable = std::move(reachable);
    session_ = std::make_unique<AppSession>(host_, options);
  }
  void TearDown() override { session_.reset(); }

  Json call(const std::string& op, nlohmann::json args = nlohmann::json::array()) {
    return session_->call(op, args);
  }

  // The first push of `page` and `event` from the `from`-th on; null when
  // none came within 60 s.
  Json wait_for(const std::string& page, const std::string& event, std::size_t from = 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      const auto pushes = host_.pushes();
      for (std::size_t i = from; i < pushes.size(); ++i) {
        if (pushes[i].page == page && pushes[i].event == event) {
          return pushes[i].payload;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no " << page << " " << event;
    return nullptr;
  }

  // Analyses `folder` with `choices` and waits for the run to end.
  void analyze(const fs::path& folder, const Json& choices) {
    const std::size_t before = host_.pushes().size();
    const Json started = call("rename_analyze", nlohmann::json::array({folder.string(), choices}));
    ASSERT_EQ(started["ok"], true) << started.dump();
    EXPECT_EQ(wait_for("rename", "done", before)["ok"], 1);
  }

  test_support::ModelServer server_;
  test_support::RecordingHost host_;
  config::Settings settings_;
  std::unique_ptr<AppSession> session_;
};

TEST_F(RunChoicesTest, WatchedAndSearchedFilesAreNamedWithThePagesChoices) {
  start();
  session_->start_services();
  write_text(home() / "inbox" / "notes.txt", "minutes of the rowing club");
  analyze(
      home() / "inbox",
      {{"name_format", "kebab"}, {"date_mode", "prefix"}, {"instruction", "Prefer plain words"}});

  // How many model requests carried the page's instruction.
  auto instructed = [this] {
    int count = 0;
    for (const auto& r : server_.requests("/v1/chat/completions")) {
      count += r.body.find("Prefer plain words") != std::string::npos ? 1 : 0;
    }
    return count;
  };
  const int by_the_run = instructed();
  EXPECT_GE(by_the_run, 1);
  write_text(home() / "watched" / "rent.txt", "the rent for march paid to the landlord");
  const Json watched = wait_for("rename", "watched");
  ASSERT_EQ(watched["rows"].size(), 1u) << watched.dump();
  const std::string watched_name = watched["rows"][0]["proposed"];
  EXPECT_TRUE(std::regex_match(watched_name, KEBAB_DATED)) << watched_name;
  EXPECT_GT(instructed(), by_the_run) << "the watched file's instruction pass";

  const fs::path docs = home() / "docs";
  write_text(docs / "fence.txt", "a letter about the garden fence");
  const std::size_t before = host_.pushes().size();
  ASSERT_EQ(call("search_search", nlohmann::json::array({docs.string(), "fence"}))["ok"], true);
  wait_for("search", "results", before);
  const auto rows = session_->history()->indexed_under(docs.string());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(std::regex_match(rows[0].proposed, KEBAB_DATED)) << rows[0].proposed;
}

// A second analysis that finds the first one started while it was getting
// ready is refused, and the first runs on with its own choices.
TEST_F(RunChoicesTest, ARefusedAnalysisLeavesTheRunningOnesChoices) {
  // The first run's probe of the model server waits until the second run
  // probes too; the second's waits until the first run has started.
  std::mutex lock;
  std::condition_variable changed;
  int probes = 0;
  bool first_started = false;
  start([&](const std::string&) {
    std::unique_lock held(lock);
    const int mine = ++probes;
    changed.notify_all();
    if (mine == 1) {
      changed.wait_for(held, std::chrono::seconds(30), [&] { return probes >= 2; });
    } else if (mine == 2) {
      changed.wait_for(held, std::chrono::seconds(30), [&] { return first_started; });
    }
    return true;
  });
  for (int i = 0; i < 4; ++i) {
    write_text(home() / "inbox" / ("note" + std::to_string(i) + ".txt"),
               "minutes of meeting number " + std::to_string(i));
  }
  const std::string folder = (home() / "inbox").string();
  const Json running = {{"default_profile", "generic"}, {"name_format", "kebab"}};
  const Json refused = {
      {"default_profile", "document"}, {"name_format", "pascal_snake"}, {"date_mode", "prefix"}};

  auto first = std::async(std::launch::async, [&] {
    return call("rename_analyze", nlohmann::json::array({folder, running}));
  });
  {
    std::unique_lock held(lock);
    ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(30), [&] { return probes >= 1; }));
  }
  auto second = std::async(std::launch::async, [&] {
    return call("rename_analyze", nlohmann::json::array({folder, refused}));
  });
  const Json first_answer = first.get();
  {
    std::lock_guard held(lock);
    first_started = true;
  }
  changed.notify_all();
  EXPECT_EQ(first_answer["ok"], true) << first_answer.dump();
  EXPECT_EQ(second.get()["message"], "An analysis is already running.");

  wait_for("rename", "done");
  int cards = 0;
  for (const auto& p : host_.pushes()) {
    if (p.event == "card") {
      ++cards;
      const Json& row = p.payload["row"];
      EXPECT_EQ(row["chipLabel"], "descriptive") << row.dump();
      const std::string name = row["proposed"];
      EXPECT_EQ(name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << name;
      EXPECT_FALSE(std::regex_search(name, std::regex(R"(^\d{4}-)"))) << name;
    }
  }
  EXPECT_EQ(cards, 4);
  const Json current = call("rename_bootstrap")["saved"];
  EXPECT_EQ(current["default_profile"], "generic");
  EXPECT_EQ(current["name_format"], "kebab");
  EXPECT_EQ(current["date_mode"], "none");
}

// The choices of a run are the page's, never the saved defaults: neither a
// page's save of its own fields nor a save of the whole record writes them.
TEST_F(RunChoicesTest, ConfigJsonNeverGainsARunChoice) {
  start();
  write_text(home() / "inbox" / "notes.txt", "minutes of the rowing club");
  analyze(home() / "inbox", {{"default_profile", "document"},
                             {"name_format", "kebab"},
                             {"date_mode", "suffix"},
                             {"date_source", "created"},
                             {"filename_language", "de"},
                             {"instruction", "Keep it short"}});
  call("settings_set_compact", nlohmann::json::array({true}));
  session_->settings().save();

  const nlohmann::json disk = nlohmann::json::parse(test_support::read_text(config::config_path()));
  EXPECT_EQ(disk["compact_list"], true);
  const config::Settings saved;
  EXPECT_EQ(disk["default_profile"], saved.default_profile);
  EXPECT_EQ(disk["name_format"], saved.name_format);
  EXPECT_EQ(disk["date_mode"], saved.date_mode);
  EXPECT_EQ(disk["date_source"], saved.date_source);
  EXPECT_EQ(disk["filename_language"], saved.filename_language);
  EXPECT_EQ(disk["instructions"], "") << "the file's key stays, always empty";
  const std::string text = test_support::read_text(config::config_path());
  EXPECT_EQ(text.find("Keep it short"), std::string::npos);
  EXPECT_EQ(text.find("German"), std::string::npos);
  EXPECT_EQ(session_->settings().snapshot()->name_format, saved.name_format)
      << "the live settings hold the saved defaults only";
  EXPECT_EQ(call("rename_bootstrap")["saved"]["name_format"], "kebab")
      << "the page's own choices stay its current ones";
}

} // namespace
} // namespace quillet::shell
