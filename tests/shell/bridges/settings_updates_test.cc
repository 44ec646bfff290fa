// The Settings page's updates: the first check waits for the welcome, "Check
// now" without an answer says so, and the update fields are saved alone.

#include "shell/bridges/settings_api.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "shell/app_session.h"
#include "shell/bridges/settings_api_fixture.h"
#include "support/file_server.h"
#include "support/model_server.h"
#include "support/temp_home.h"
#include "support/test_world.h"

namespace quillet::shell {
namespace {

using test_support::read_text;

// At the first start the update check waits for the welcome, which says it
// and may turn it off; only the choice made there decides the first check.
TEST_F(SettingsApiTest, TheFirstUpdateCheckWaitsForTheWelcome) {
  test_support::FileServer feed;
  // The version is far above the app's own, so a check that runs always has something to tell.
  feed.serve("/latest.json", {R"({"version": "99.0.0", "url": "https://u/x"})"});
  ScopedEnv env("QUILLET_FEED_URL", feed.base_url() + "/latest.json");
  struct Case {
    const char* name;
    Json answer; // what the welcome's switch said
    bool checks;
  };
  const Case cases[] = {{"turned off", Json::array({false}), false},
                        {"left on", Json::array({true}), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use one feed and its request list keeps growing, so each case counts from where
    // it began.
    const std::size_t before = feed.requests().size();
    config::Settings fresh;
    fresh.manage_server = false;
    test_support::RecordingHost host;
    AppSession::Options options;
    // Each session starts from default settings in its own store. The second case therefore begins
    // with the check on, although the first has just saved it as off.
    options.settings = std::make_shared<config::SettingsStore>(fresh);
    {
      AppSession session(host, options);
      session.page_loaded();
      const Json state = session.call("settings_onboarding_state", Json::array());
      EXPECT_EQ(state["updateCheck"], true);
      // The host alone, without the port and path of the feed's address.
      EXPECT_EQ(state["updateHost"], "127.0.0.1");
      // Must be read before the welcome is finished below, because that call is what may release
      // the check.
      EXPECT_EQ(feed.requests().size(), before) << "no check before the welcome has ended";
      session.call("settings_finish_onboarding", c.answer);
      EXPECT_EQ(config::Settings::load().update_check, c.checks);
      // Looks through the page hooks the host has recorded so far; called again on each turn of
      // the wait below.
      const auto told = [&host] {
        for (const auto& [name, args] : host.hooks()) {
          if (name == "__showUpdate") {
            return true;
          }
        }
        return false;
      };
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // Polls for up to 20 s, but only when a check is due. The "turned off" case skips the wait,
      // and a request it sent late is caught by the count after the teardown.
      while (c.checks && !told() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(told(), c.checks) << "the new version is told only when the check runs";
    } // the teardown waits for the session's threads
    // Counted after the session is gone, so the number is final: exactly one request when left on,
    // none when turned off.
    EXPECT_EQ(feed.requests().size() - before, c.checks ? 1u : 0u);
  }
}

// "Check now" says the version is the newest only when the feed said so; a
// check that got no answer says that instead, and still counts as a check.
TEST_F(SettingsApiTest, CheckNowWithoutAnAnswerSaysSo) {
  test_support::FileServer feed;
  // The same version as the running app, so this answer means there is no update.
  feed.serve("/current.json", {R"({"version": "0.1.0", "url": "https://u/x"})"});
  feed.serve("/broken.json", {"{}", test_support::ServedFile::Mode::Fail});
  struct Case {
    const char* name;
    std::string url;
    const char* refusal; // nullptr: answered
  };
  // "offline" names a port nobody listens on, so the connection itself fails, while "feed broken"
  // reaches a server that answers badly. The two must give different messages.
  const std::vector<Case> cases = {
      {"answered", feed.base_url() + "/current.json", nullptr},
      {"offline",
       "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/latest.json",
       "Couldn't check for updates \u2014 no connection"},
      {"feed broken", feed.base_url() + "/broken.json",
       "Couldn't check for updates \u2014 the release feed gave no readable answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("QUILLET_FEED_URL", c.url);
    auto api = make_api();
    if (c.refusal) {
      try {
        api->check_update(true);
        // Without this line a check that returned normally would pass the case unnoticed.
        ADD_FAILURE() << "a check without an answer reported an outcome";
      } catch (const UpdateCheckFailed& e) {
        EXPECT_STREQ(e.what(), c.refusal);
      }
    } else {
      const Json out = api->check_update(true);
      EXPECT_EQ(out["ok"], true);
      EXPECT_EQ(out["current"], "0.1.0");
      EXPECT_TRUE(out["update"].is_null());
    }
    // Zero stands for never checked, so each case, refused or answered, must have saved a time.
    EXPECT_GT(config::Settings::load().last_update_check, 0.0) << "the check counts";
    // Removes the saved time. Otherwise the next case would pass the line above on what this one
    // left behind.
    std::filesystem::remove(config::config_path());
  }
}

TEST_F(SettingsApiTest, UpdateFieldsAreSavedAlone) {
  config::Settings s;
  // Lives only in the settings handed to the API, never on disk, so it would show up there if a
  // setter wrote the whole object.
  s.name_format = "snake"; // unsaved
  auto api = make_api(s);
  Json state = api->update_state();
  EXPECT_EQ(state["enabled"], true);
  EXPECT_EQ(state["lastChecked"], 0.0);
  EXPECT_FALSE(state["version"].get<std::string>().empty());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(state["feed"].get<std::string>().rfind("https://", 0), 0u);

  EXPECT_EQ(api->set_update_check(false)["enabled"], false);
  EXPECT_EQ(api->skip_update("2.0.1")["ok"], true);
  const config::Settings disk = config::Settings::load();
  EXPECT_FALSE(disk.update_check);
  EXPECT_EQ(disk.skipped_version, "2.0.1");
  // The default, not the "snake" held in memory.
  EXPECT_EQ(disk.name_format, "pascal_snake") << "nothing else is written";
  // The switch also holds in the running API, not just in the file.
  EXPECT_EQ(api->update_state()["enabled"], false);

  // Disabled: no request, and the time is still saved.
  const Json checked = api->check_update(true);
  EXPECT_EQ(checked["ok"], true);
  EXPECT_TRUE(checked["update"].is_null());
  // Searches the raw text to show that the key itself was written, whatever load() would fill in.
  EXPECT_TRUE(read_text(config::config_path()).find("\"last_update_check\"") != std::string::npos);

  // These go through call() with JSON arguments, where types and lengths are checked; the typed
  // methods used above cannot be given a wrong type.
  struct Case {
    const char* op;
    nlohmann::json args;
    const char* error;
  };
  AppApi::Options options;
  options.settings = store_;
  options.history = std::make_shared<journal::History>();
  options.host = &host_;
  const auto app = test_support::make_app_api(home(), options);
  // Covers a wrong type, a missing argument, 300 characters against the limit of 256, and the
  // number 1, which does not pass for true.
  for (const auto& c : std::vector<Case>{
           {"settings_set_update_check", {"on"}, "The update check switch must be true or false."},
           {"settings_set_update_check", nlohmann::json::array(),
            "The update check switch must be true or false."},
           {"settings_skip_update",
            {std::string(300, '9')},
            "The version must be at most 256 characters long."},
           {"settings_check_update", {1}, "force must be true or false."},
       }) {
    SCOPED_TRACE(c.op);
    try {
      app->call(c.op, c.args);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // Here a missing argument is allowed, unlike for the switch above, and it clears the "2.0.1"
  // saved earlier.
  EXPECT_EQ(app->call("settings_skip_update", nlohmann::json::array())["ok"], true);
  EXPECT_EQ(config::Settings::load().skipped_version, "") << "absent is empty";
}

} // namespace
} // namespace quillet::shell
