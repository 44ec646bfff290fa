// The app session: shared settings under concurrent page calls, saves across
// processes, and a teardown that never waits on a slow model.

#include <chrono>
#include <future>
#include <map>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "shell/app_session.h"
#include "support/cli_child.h"
#include "support/model_server.h"
#include "support/recording_host.h"
#include "support/temp_home.h"

namespace quillet::shell {
namespace {

using test_support::spawn_cli;
using test_support::write_text;

class SessionTest : public test_support::HomeTest {
protected:
  Json call(AppSession& session, const std::string& op,
            nlohmann::json args = nlohmann::json::array()) {
    return session.call(op, args);
  }
  test_support::RecordingHost host_;
};
// What the session does on threads beside its caller: page calls at once,
// the page-load handlers, the services, the teardown. These run under
// ThreadSanitizer too.
class SessionConcurrencyTest : public SessionTest {};

// Several page calls at once, as a user clicking quickly makes them, beside
// the server monitor's reads: every saved field must reach the disk.
TEST_F(SessionConcurrencyTest, ConcurrentPageCallsKeepEverySavedField) {
  AppSession session(host_);
  // The first thread saves the distinct names "preset 0" to "preset 11", so a single lost save
  // leaves fewer than 12 presets on disk.
  constexpr int ROUNDS = 12;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      call(session, "rename_save_preset",
           nlohmann::json::array({{{"name", "preset " + std::to_string(i)}}}));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      EXPECT_EQ(call(session, "rename_bootstrap")["appName"], "Quillet");
      EXPECT_TRUE(call(session, "settings_bootstrap")["quality"].is_array());
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      // The rounds alternate true and false and the last one, i = 11, saves false.
      call(session, "settings_set_compact", nlohmann::json::array({i % 2 == 0}));
    }
    // No other thread writes this field, so this last call settles it at true whatever the
    // interleaving.
    call(session, "settings_set_compact", nlohmann::json::array({true}));
  });
  // Three fields saved once each while the other threads keep saving. A save that wrote back an
  // older copy of the whole settings would lose one of them for good, as nothing here sets it
  // again.
  threads.emplace_back([&] {
    call(session, "settings_finish_onboarding");
    call(session, "rename_set_organize_base", nlohmann::json::array({"/sorted"}));
    call(session, "rename_save_defaults", nlohmann::json::array({{{"name_format", "kebab"}}}));
  });
  threads.emplace_back([&] {
    // What the server monitor and the watch service do: read snapshots.
    for (int i = 0; i < ROUNDS * 20; ++i) {
      auto s = session.settings().snapshot();
      EXPECT_FALSE(s->base_url.empty());
    }
  });
  // Every call must have returned before the file is read. The settings are then loaded from disk
  // and not taken from the session, so a change that lived in memory alone would fail the checks.
  for (auto& t : threads) {
    t.join();
  }
  const config::Settings disk = config::Settings::load();
  EXPECT_EQ(disk.naming_presets.size(), static_cast<std::size_t>(ROUNDS));
  EXPECT_TRUE(disk.compact_list);
  EXPECT_TRUE(disk.onboarded);
  EXPECT_EQ(disk.organize_base, "/sorted");
  EXPECT_EQ(disk.name_format, "kebab");
}

TEST_F(SessionConcurrencyTest, TwoProcessesSavingDifferentFieldsBothLand) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    config::Settings{}.save(); // both fields false again
    const auto a = spawn_cli({"call", "settings_set_compact", "[true]"}, util::Stream::Null);
    const auto b = spawn_cli({"call", "settings_finish_onboarding"}, util::Stream::Null);
    for (util::Process* child : {a.get(), b.get()}) {
      EXPECT_TRUE(child->wait().success());
    }
    const config::Settings disk = config::Settings::load();
    EXPECT_TRUE(disk.compact_list);
    EXPECT_TRUE(disk.onboarded);
  }
}

// Closing while a watched file waits on a model that answers in 30 s.
TEST_F(SessionConcurrencyTest, TeardownDoesNotWaitForASlowModel) {
  test_support::ModelServer server;
  server.add_rule({.reply = "late | reply", .delay_seconds = 30});
  server.start();
  std::filesystem::create_directories(home() / "watched");
  config::Settings s;
  s.base_url = server.base_url();
  s.fallback_base_url = test_support::unused_base_url();
  s.manage_server = false;
  s.watched_folders = {(home() / "watched").string()};
  s.watch_poll_seconds = 0.05;
  s.max_retries = 0;
  AppSession::Options options;
  options.settings = std::make_shared<config::SettingsStore>(s);
  auto session = std::make_unique<AppSession>(host_, options);
  session->start_services();
  write_text(home() / "watched" / "note.txt", "a note about rent");
  const auto wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.count("/v1/chat/completions") == 0 &&
         std::chrono::steady_clock::now() < wait_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(server.count("/v1/chat/completions"), 0) << "the watched file never reached the model";
  const auto started = std::chrono::steady_clock::now();
  session->teardown();
  session.reset();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(took, 2.0);
  EXPECT_FALSE(std::filesystem::exists(config::heartbeat_path()));
}

// Two folders are configured but only one exists, and the expected count is 1. The folder is
// reported as the settings spell it, with its tilde. Onboarding is needed because `onboarded` was
// left at its default.
TEST_F(SessionConcurrencyTest, PageLoadSendsWatchStateDensityAndOnboarding) {
  std::filesystem::create_directories(home() / "present");
  config::Settings s;
  s.watched_folders = {"~/present", "~/gone"};
  s.compact_list = true;
  s.update_check = false;
  AppSession::Options options;
  options.settings = std::make_shared<config::SettingsStore>(s);
  {
    AppSession session(host_, options);
    session.page_loaded();
  } // the teardown waits for the load handlers
  // A hook sent twice leaves its last arguments here. Indexing a name that was not sent gives a
  // null value which compares unequal, so a missing hook shows up as a failed check, not as an
  // exception.
  std::map<std::string, Json> hooks;
  for (const auto& [name, args] : host_.hooks()) {
    hooks[name] = args;
  }
  EXPECT_EQ(hooks["__setWatchState"][0]["count"], 1);
  EXPECT_EQ(hooks["__setWatchState"][0]["folders"][0], "~/present");
  EXPECT_EQ(hooks["__setDensity"][0], true);
  EXPECT_EQ(hooks["__showOnboarding"][0]["needed"], true);
  EXPECT_EQ(hooks.count("__showUpdate"), 0u);
}

// The window starts the services from its page-loaded handler on the UI
// thread; priming the watch (every indexed path, every watched folder) must
// happen elsewhere, however long it takes.
TEST_F(SessionConcurrencyTest, ServicesStartOffTheCallingThread) {
  class SlowHost : public test_support::RecordingHost {
  public:
    void page_hook(const std::string& name, const Json& args) override {
      if (name == "__setWatchState") {
        released_.wait(); // the watch is being primed
      }
      RecordingHost::page_hook(name, args);
    }
    void release() { release_.set_value(); }

  private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
  } host;
  std::filesystem::create_directories(home() / "watched");
  config::Settings s;
  s.watched_folders = {(home() / "watched").string()};
  s.manage_server = false;
  s.update_check = false;
  AppSession::Options options;
  options.settings = std::make_shared<config::SettingsStore>(s);
  AppSession session(host, options);
  auto returned = std::async(std::launch::async, [&] { session.start_services_in_background(); });
  const bool prompt = returned.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  host.release();
  ASSERT_TRUE(prompt) << "the caller waited for the watch to be primed";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(config::heartbeat_path()) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(std::filesystem::exists(config::heartbeat_path())) << "the services did start";
  session.teardown();
  std::size_t watch_states = 0;
  for (const auto& [name, args] : host.hooks()) {
    watch_states += name == "__setWatchState";
  }
  EXPECT_EQ(watch_states, 1u);
}

// The proposals of a watched folder outlive the session: at the next start
// the files analysed and not renamed since come back as review rows, from
// the analysis cache, without asking the model again.
TEST_F(SessionConcurrencyTest, WatchedProposalsComeBackAfterARestartWithoutTheModel) {
  test_support::ModelServer server;
  server.start();
  const std::filesystem::path watched = home() / "watched";
  std::filesystem::create_directories(watched);
  config::Settings s;
  s.base_url = server.base_url();
  s.fallback_base_url = test_support::unused_base_url();
  s.manage_server = false;
  s.update_check = false;
  s.watched_folders = {"~/watched"};
  s.watch_poll_seconds = 0.05;
  s.max_retries = 0;
  auto options = [&] {
    AppSession::Options o;
    o.settings = std::make_shared<config::SettingsStore>(s);
    return o;
  };
  // What happens to each watched file between its analysis and the restart.
  enum class Fate { Left, RenamedOutside, RenamedByTheApp, RenamedAndUndone, ChangedSince };
  struct Case {
    const char* file;
    const char* text;
    Fate fate;
    bool back;
  };
  const Case cases[] = {
      {"rent.txt", "the rent for march paid to the landlord", Fate::Left, true},
      {"gym.txt", "gym membership renewal for the year", Fate::RenamedOutside, false},
      {"tax.txt", "tax return of the household", Fate::RenamedByTheApp, false},
      {"car.txt", "car insurance policy schedule", Fate::RenamedAndUndone, true},
      {"vet.txt", "vet bill for the cat", Fate::ChangedSince, false},
  };
  auto path_of = [&](const Case& c) { return (watched / c.file).string(); };
  auto rows_of = [](test_support::RecordingHost& host) {
    std::map<std::string, Json> rows;
    for (const auto& p : host.pushes()) {
      if (p.page == "rename" && p.event == "watched") {
        for (const auto& row : p.payload["rows"]) {
          rows[row["path"].get<std::string>()] = row;
        }
      }
    }
    return rows;
  };

  std::map<std::string, Json> first;
  {
    AppSession session(host_, options());
    session.start_services();
    for (const auto& c : cases) {
      write_text(path_of(c), c.text);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rows_of(host_).size() < std::size(cases) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    first = rows_of(host_);
    ASSERT_EQ(first.size(), std::size(cases)) << "every watched file was analysed";
    auto apply = [&](const Case& c) {
      const Json& row = first.at(path_of(c));
      const auto request =
          nlohmann::json::array({nlohmann::json{{"id", row["id"]}, {"name", row["proposed"]}}});
      Json result = call(session, "rename_apply", nlohmann::json::array({request, "auto", ""}));
      ASSERT_EQ(result["renamed"], 1) << result.dump();
    };
    for (const auto& c : cases) {
      if (c.fate == Fate::RenamedByTheApp) {
        apply(c);
      }
    }
    for (const auto& c : cases) {
      if (c.fate == Fate::RenamedAndUndone) {
        apply(c);
        ASSERT_EQ(call(session, "rename_undo")["reverted"], 1);
      }
    }
  }
  for (const auto& c : cases) {
    if (c.fate == Fate::RenamedOutside) {
      std::filesystem::rename(path_of(c), watched / ("renamed-" + std::string(c.file)));
    } else if (c.fate == Fate::ChangedSince) {
      write_text(path_of(c), std::string(c.text) + ", paid in full");
    }
  }
  const int requests = server.count("/v1/chat/completions");
  ASSERT_GE(requests, static_cast<int>(std::size(cases)));

  test_support::RecordingHost host;
  {
    AppSession session(host, options());
    session.start_services();
    const auto back = rows_of(host);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.file);
      const auto row = back.find(path_of(c));
      ASSERT_EQ(row != back.end(), c.back);
      if (c.back) {
        EXPECT_EQ(row->second["ok"], true);
        EXPECT_EQ(row->second["cached"], true);
        EXPECT_EQ(row->second["proposed"], first.at(path_of(c))["proposed"]);
      }
    }
    EXPECT_EQ(back.size(), 2u) << "no other file of the folder is a row";
    for (const auto& p : host.pushes()) {
      if (p.event == "watched") {
        EXPECT_EQ(p.payload["restored"], true);
      }
    }
    // A row brought back is a row like any other: it renames.
    const Json& rent = back.at(path_of(cases[0]));
    const auto request =
        nlohmann::json::array({nlohmann::json{{"id", rent["id"]}, {"name", rent["proposed"]}}});
    EXPECT_EQ(
        call(session, "rename_apply", nlohmann::json::array({request, "auto", ""}))["renamed"], 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the watcher polls meanwhile
  }
  EXPECT_EQ(server.count("/v1/chat/completions"), requests) << "the model was asked nothing";
}

// A damaged history.db no longer ends the start: the session starts with a
// new one and the page is told once, at its first load.
TEST_F(SessionConcurrencyTest, ADamagedHistoryIsReplacedAndThePageToldOnce) {
  write_text(config::history_db_path(), "file is not a database");
  config::Settings s;
  s.update_check = false;
  s.onboarded = true;
  AppSession::Options options;
  options.settings = std::make_shared<config::SettingsStore>(s);
  std::string notice;
  {
    AppSession session(host_, options);
    notice = session.history_notice();
    EXPECT_TRUE(session.history()->list_batches().empty());
    session.page_loaded();
    session.page_loaded(); // the page was reloaded
  }
  ASSERT_NE(notice, "");
  std::vector<std::string> told;
  for (const auto& [name, args] : host_.hooks()) {
    if (name == "__setStatus") {
      told.push_back(args[0].get<std::string>());
    }
  }
  EXPECT_EQ(told, std::vector<std::string>{notice});
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(config::app_dir())) {
    if (entry.path().filename().string().rfind("history.db.damaged-", 0) == 0) {
      kept.push_back(entry.path().string());
      EXPECT_EQ(test_support::read_text(entry.path()), "file is not a database");
    }
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(notice.find(kept[0]), std::string::npos) << notice;

  AppSession again(host_, options);
  EXPECT_EQ(again.history_notice(), "") << "the new history opens as it is";
}

// An older version left the app folder and the journal readable by others,
// and another process still has the journal open (its -wal and -shm files
// exist): a session's start makes all of them private.
TEST_F(SessionTest, StartMakesAnOlderAppFolderPrivate) {
  // Stays open to the end of the test: SQLite removes the -wal and -shm files when the last
  // connection closes, and the cases below need both.
  journal::History other(config::history_db_path());
  other.start_batch("/somewhere", "generic");
  config::Settings{}.save();
  std::filesystem::create_directories(config::user_profile_dir());
  struct Case {
    std::filesystem::path entry;
    unsigned before;
    unsigned after;
  };
  const std::vector<Case> cases = {
      {config::app_dir(), 0755, 0700},
      {config::history_db_path(), 0644, 0600},
      {config::history_db_path().string() + "-wal", 0644, 0600},
      {config::history_db_path().string() + "-shm", 0644, 0600},
      {config::config_path(), 0644, 0600},
      {config::user_profile_dir(), 0755, 0700},
  };
  // The modes are set explicitly once all entries exist, so the starting point does not depend on
  // the umask of whoever runs the tests.
  for (const auto& c : cases) {
    ASSERT_TRUE(std::filesystem::exists(c.entry)) << c.entry;
    ASSERT_EQ(::chmod(c.entry.c_str(), c.before), 0) << c.entry;
  }
  AppSession session(host_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.string());
    struct stat st {};
    // lstat looks at the entry itself and follows no link. The mask drops the file type bits, so
    // 0100600 compares as 0600.
    ASSERT_EQ(::lstat(c.entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
  // The one batch written through `other` is still listed, so the files were made private in place
  // and not replaced by new ones.
  EXPECT_EQ(session.history()->list_batches(5).size(), 1u) << "the journal is the same one";
}

// The Rename page starts from the naming choices last made there, at the
// next start too, while the saved defaults stay as "Set as default" left them.
TEST_F(SessionTest, TheLastNamingChoicesAreWhereTheNextStartBegins) {
  const nlohmann::json made = {{"default_profile", "document"},
                               {"name_format", "kebab"},
                               {"date_mode", "prefix"},
                               {"date_source", "content"},
                               {"filename_language", "de"}};
  {
    AppSession first(host_);
    EXPECT_EQ(call(first, "rename_bootstrap")["saved"]["name_format"], "pascal_snake");
    call(first, "rename_remember_choices", nlohmann::json::array({made}));
    EXPECT_EQ(nlohmann::json::parse(call(first, "rename_bootstrap")["saved"].dump()), made)
        << "the page reloaded";
    first.teardown();
  }
  {
    AppSession second(host_);
    EXPECT_EQ(nlohmann::json::parse(call(second, "rename_bootstrap")["saved"].dump()), made)
        << "a new start";
    const config::Settings disk = config::Settings::load();
    EXPECT_EQ(disk.name_format, "pascal_snake") << "the saved defaults stay";
    EXPECT_EQ(disk.filename_language, "en");
    // "Set as default" saves them; later choices are kept apart again.
    call(second, "rename_save_defaults", nlohmann::json::array({made}));
    call(second, "rename_remember_choices",
         nlohmann::json::array({{{"name_format", "snake"}, {"default_profile", "document"}}}));
    second.teardown();
  }
  AppSession third(host_);
  EXPECT_EQ(call(third, "rename_bootstrap")["saved"]["name_format"], "snake");
  EXPECT_EQ(config::Settings::load().name_format, "kebab");
}

} // namespace
} // namespace quillet::shell
