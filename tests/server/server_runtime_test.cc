/*
 * Drives ServerRuntime with settings that point at unused loopback ports or at test model servers,
 * and checks the status it reports. A test edits the fixture's settings first; run_for then puts
 * them into a fresh store, lets the runtime work for a fixed time and returns what the callback
 * was told. The last test does without run_for and checks what the constructor makes of the
 * settings.
 */
#include "shell/server_runtime.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/model_server.h"
#include "support/temp_home.h"

namespace quillet::shell {
namespace {

class RuntimeTest : public testing::HomeTest {
protected:
  void SetUp() override {
    settings_ = std::make_shared<config::Settings>();
    settings_->manage_server = false;
    settings_->base_url = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1";
    settings_->fallback_base_url =
        "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1";
    timing_.grace_s = 0.3;
    timing_.cold_poll_s = 0.05;
    timing_.warm_poll_s = 0.05;
  }

  // Runs the runtime for `seconds` and returns the distinct texts in order.
  std::vector<std::string> run_for(double seconds) {
    // Guards texts against a callback on another thread. The return below reads without it, so it
    // counts on stop() having ended the callbacks.
    std::mutex lock;
    std::vector<std::string> texts;
    ServerRuntime runtime(
        store(),
        [&](const std::string& state, const std::string& text) {
          std::lock_guard guard(lock);
          // Drops a repeat of the last entry only: ok, down, ok would stay three entries.
          if (texts.empty() || texts.back() != state + " " + text) {
            texts.push_back(state + " " + text);
          }
        },
        timing_);
    runtime.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    runtime.stop();
    return texts;
  }

  // A store holding the settings as the test left them.
  std::shared_ptr<config::SettingsStore> store() {
    return std::make_shared<config::SettingsStore>(*settings_);
  }

  std::shared_ptr<config::Settings> settings_;
  RuntimeTiming timing_;
};

TEST_F(RuntimeTest, StartingThenModelNotInstalled) {
  // The run of 0.6 s is twice the grace of 0.3 s, so it shows both the text before the grace ends
  // and the one after.
  EXPECT_EQ(run_for(0.6), (std::vector<std::string>{"checking \u25d4 Starting\u2026",
                                                    "nomodel \u25cf AI model not installed"}));
}

TEST_F(RuntimeTest, CustomModelThatIsMissingReadsOffline) {
  settings_->model_gguf = "/nowhere/model.gguf";
  auto texts = run_for(0.6);
  EXPECT_EQ(texts.back(), "down \u25cf Engine offline");
}

TEST_F(RuntimeTest, ReadyOrOllama) {
  testing::ModelServer fallback;
  fallback.start();
  settings_->fallback_base_url = fallback.base_url();
  EXPECT_EQ(run_for(0.2), std::vector<std::string>{"ok \u25cf Ollama"});
  testing::ModelServer primary;
  primary.start();
  settings_->base_url = primary.base_url();
  EXPECT_EQ(run_for(0.2), std::vector<std::string>{"ok \u25cf Ready"});
}

TEST_F(RuntimeTest, IdleThresholdAndDefaultBaseUrl) {
  struct Case {
    double setting;
    double expected;
  };
  for (auto c : {Case{-1, 0}, Case{0, 180}, Case{42, 42}}) {
    settings_->idle_release_seconds = c.setting;
    EXPECT_EQ(ServerRuntime(store(), {}).idle_secs(), c.expected) << c.setting;
  }
  settings_->base_url = "  ";
  auto settings = store();
  // Building the runtime is what writes the default URL into the shared store, so the store is
  // kept in a variable and read afterwards.
  ServerRuntime runtime(settings, {});
  EXPECT_EQ(settings->snapshot()->base_url, "http://127.0.0.1:8080/v1");
}

} // namespace
} // namespace quillet::shell
