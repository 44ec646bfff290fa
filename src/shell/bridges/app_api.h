#pragma once
// The script bridge, free of any window: the page bridges under their page
// prefixes, called by name.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/settings_store.h"
#include "core/journal/history.h"
#include "shell/bridges/page_bridge.h"
#include "shell/host.h"
#include "shell/services/engine_binding.h"

namespace quillet::shell {

class RenameApi;
class SearchApi;
class SettingsApi;
class ModelSetup;

// The one bridge object of the window: the four page bridges under their
// page prefixes, sharing one settings store, one History and one engine
// binding, each pushing through the host with its page tag. Thread-safe to
// call from several threads at once.
class AppApi {
public:
  // The pieces the bridges share come from whoever composes the app (its
  // session, a test's own world): the bridges open no store of their own,
  // so what they read and save is what the rest of the app sees.
  struct Options {
    std::shared_ptr<config::SettingsStore> settings; // required
    std::shared_ptr<journal::History> history;       // required
    Host* host = nullptr;                            // a NullHost when null
    std::shared_ptr<EngineBinding> engines;          // required
    std::shared_ptr<CurrentRunOptions> run_options;  // required
    std::shared_ptr<server::RunPolicy> pacing;       // none when null: runs are not paced
    std::function<void()> settings_saved;
    // Told of every rename the app itself made, as (old path, new path).
    std::function<void(const std::vector<std::pair<std::string, std::string>>&)> renamed;
    // Told after each Rename run that ends with "done": its payload and its
    // files.
    std::function<void(const Json& done, const std::vector<std::string>& files)> run_ended;
    // Told once the welcome is finished.
    std::function<void()> onboarded;
  };
  // Throws std::invalid_argument naming every required piece left null.
  explicit AppApi(Options options);
  ~AppApi();

  // Calls "{page}_{operation}". Throws UnknownOperation, or what the
  // operation throws.
  Json call(const std::string& name, const nlohmann::json& args) const;
  // Every exposed name, page by page in order.
  std::vector<std::string> names() const;

  RenameApi& rename() { return *rename_; }
  SearchApi& search() { return *search_; }
  SettingsApi& settings_api() { return *settings_api_; }
  const std::shared_ptr<config::SettingsStore>& settings() const { return context_.settings; }
  const std::shared_ptr<journal::History>& history() const { return context_.history; }
  const std::shared_ptr<EngineBinding>& engines() const { return context_.engines; }
  const std::shared_ptr<CurrentRunOptions>& run_options() const { return context_.run_options; }

private:
  NullHost null_host_;
  BridgeContext context_;
  std::unique_ptr<RenameApi> rename_;
  std::unique_ptr<SearchApi> search_;
  std::unique_ptr<PageBridge> history_api_;
  std::unique_ptr<SettingsApi> settings_api_;
  std::unique_ptr<ModelSetup> model_setup_;
  std::vector<std::string> names_;
  std::map<std::string, Operation> operations_;
};

} // namespace quillet::shell
