#pragma once
// The engine's tests share one fixture: an engine over the test model server
// and a history in the test's HOME, planning with the settings it was made
// with.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/engine.h"
#include "support/model_server.h"
#include "support/temp_home.h"

namespace quillet::engine {

// The built-in profile called `name`.
inline const naming::Profile& builtin(const std::string& name) {
  return *naming::find_profile(naming::builtin_profiles(), name);
}

// The engine under test with the settings it was made with: its plans take
// them, their saved naming defaults as the run's choices and the profile
// given (none: each file routed).
class TestEngine : public Engine {
public:
  TestEngine(config::Settings settings, std::shared_ptr<model::VisionBackend> backend,
             std::shared_ptr<journal::History> history)
      : Engine(std::move(backend), std::move(history)), settings_(std::move(settings)) {}

  using Engine::plan;
  std::vector<RenameProposal> plan(const std::vector<std::string>& files,
                                   const naming::Profile* profile,
                                   const PlanOptions& options = {}) {
    RunOptions run = RunOptions::saved_defaults(settings_);
    run.profile = profile ? profile->name() : AUTO_PROFILE;
    return Engine::plan(files, run, settings_, options);
  }

private:
  config::Settings settings_;
};

// A test with the model server started and an engine with its settings.
class EngineTest : public test_support::HomeTest {
protected:
  void SetUp() override {
    server_.start();
    settings_.base_url = server_.base_url();
    settings_.max_retries = 0;
    settings_.name_format = "kebab";
    history_ = std::make_shared<journal::History>();
    engine_ = make_engine(settings_);
  }

  std::unique_ptr<TestEngine> make_engine(const config::Settings& s) {
    return std::make_unique<TestEngine>(s, model::create_backend(s, [](double) {}), history_);
  }

  std::string file(const std::string& name, const std::string& content) {
    std::filesystem::path p = home() / "in" / name;
    test_support::write_text(p, content);
    return p.string();
  }

  int chats() const { return server_.count("/v1/chat/completions"); }

  static std::vector<std::string> names(const std::vector<RenameProposal>& proposals) {
    std::vector<std::string> out;
    for (const auto& p : proposals) {
      out.push_back(p.new_name.value_or("<" + p.error.value_or("none") + ">"));
    }
    return out;
  }

  test_support::ModelServer server_;
  config::Settings settings_;
  std::shared_ptr<journal::History> history_;
  std::unique_ptr<TestEngine> engine_;
};

} // namespace quillet::engine
