#include "shell/services/server_runtime.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "support/model_server.h"
#include "support/temp_home.h"

namespace quillet::shell {
namespace {

class RuntimeTest : public test_support::HomeTest {
protected:
  void SetUp() override {
    settings_ = std::make_shared<config::Settings>();
    settings_->manage_server = false;
    settings_->base_url = test_support::unused_base_url();
    settings_->fallback_base_url = test_support::unused_base_url();
    timing_.grace_s = 0.3;
    timing_.cold_poll_s = 0.05;
    timing_.warm_poll_s = 0.05;
  }

  // Runs the runtime for `seconds` and returns the distinct texts in order.
  std::vector<std::string> run_for(double seconds) {
    std::mutex lock;
    std::vector<std::string> texts;
    ServerRuntime runtime(
        store(),
        [&](const std::string& state, const std::string& text) {
          std::lock_guard guard(lock);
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
// The runtime watching the servers from its own thread; these run under
// ThreadSanitizer too.
class RuntimeConcurrencyTest : public RuntimeTest {};

// The pill says only what is true: nothing is starting when Quillet starts
// nothing, a loading server is loading, a refused key is named.
TEST_F(RuntimeConcurrencyTest, ThePillTellsTheTruth) {
  EXPECT_EQ(run_for(0.6), std::vector<std::string>{"down \u25cf No model server"})
      << "nothing answers and nothing is being started";

  settings_->model_gguf = "/nowhere/model.gguf";
  EXPECT_EQ(run_for(0.3).back(), "down \u25cf No model server");

  // llama-server is there, the model is not: the download is what is missing.
  settings_->model_gguf.clear();
  settings_->llama_server_path = QUILLET_FAKE_LLAMA_SERVER;
  EXPECT_EQ(run_for(0.6).back(), "nomodel \u25cf AI model not installed");
  settings_->llama_server_path.clear();

  test_support::ModelServerOptions loading;
  loading.load_seconds = 30;
  test_support::ModelServer loader(loading);
  loader.start();
  settings_->base_url = loader.base_url();
  EXPECT_EQ(run_for(0.2), std::vector<std::string>{"loading \u25d4 Loading model\u2026"});

  test_support::ModelServerOptions keyed;
  keyed.api_key = "right";
  test_support::ModelServer guarded(keyed);
  guarded.start();
  settings_->base_url = guarded.base_url();
  settings_->api_key = "wrong";
  EXPECT_EQ(run_for(0.2), std::vector<std::string>{"down \u25cf API key refused"});
  settings_->api_key = "right";
  EXPECT_EQ(run_for(0.2), std::vector<std::string>{"ok \u25cf Ready"});

  // A server on another computer that the user chose, not answering: named,
  // whatever this computer has installed. (0.0.0.0 is no loopback address.)
  settings_->api_key.clear();
  settings_->llama_server_path = QUILLET_FAKE_LLAMA_SERVER;
  settings_->base_url = "http://0.0.0.0:" + std::to_string(test_support::unused_port()) + "/v1";
  EXPECT_EQ(run_for(0.3).back(),
            "down \u25cf The model server at " + settings_->base_url + " does not answer");
  settings_->llama_server_path.clear();
}

// Quillet starts its own server: "Starting…" until it listens, "Loading
// model…" while it loads, then "Ready".
TEST_F(RuntimeConcurrencyTest, StartingThenLoadingThenReady) {
  test_support::write_text(home() / "model.gguf", "weights");
  test_support::write_text(home() / "script.json", R"({"load_seconds": 1.0})");
  ::setenv("QUILLET_FAKE_LLAMA", (home() / "script.json").c_str(), 1);
  settings_->manage_server = true;
  settings_->llama_server_path = QUILLET_FAKE_LLAMA_SERVER;
  settings_->model_gguf = (home() / "model.gguf").string();
  timing_.grace_s = 10;
  const auto texts = run_for(2.5);
  ::unsetenv("QUILLET_FAKE_LLAMA");
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(texts.front() == "checking \u25d4 Starting\u2026" ||
              texts.front() == "loading \u25d4 Loading model\u2026")
      << texts.front();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "loading \u25d4 Loading model\u2026"),
            texts.end());
  EXPECT_EQ(texts.back(), "ok \u25cf Ready");
}

TEST_F(RuntimeConcurrencyTest, ReadyOrOllama) {
  test_support::ModelServer fallback;
  fallback.start();
  settings_->fallback_base_url = fallback.base_url();
  EXPECT_EQ(run_for(0.2), std::vector<std::string>{"ok \u25cf Ollama"});
  test_support::ModelServer primary;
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
  ServerRuntime runtime(settings, {});
  EXPECT_EQ(settings->snapshot()->base_url, "http://127.0.0.1:8080/v1");
}

} // namespace
} // namespace quillet::shell
