#include "shell/bridges/app_api.h"

#include "shell/bridges/history_api.h"
#include "shell/bridges/model_setup.h"
#include "shell/bridges/rename_api.h"
#include "shell/bridges/search_api.h"
#include "shell/bridges/settings_api.h"

namespace quillet::shell {

AppApi::AppApi(Options options) {
  context_.settings = options.settings ? options.settings : config::SettingsStore::load();
  context_.history = options.history ? options.history : std::make_shared<journal::History>();
  context_.host = options.host ? options.host : &null_host_;
  context_.engines = options.engines
                         ? options.engines
                         : std::make_shared<EngineBinding>(context_.settings, context_.history);
  context_.choices =
      options.choices ? options.choices : std::make_shared<CurrentChoices>(context_.settings);
  context_.pacing = options.pacing;
  auto tagged = [this](const std::string& page) { return make_page_push(*context_.host, page); };
  rename_ = std::make_unique<RenameApi>(context_, tagged("rename"), options.renamed);
  search_ = std::make_unique<SearchApi>(context_, tagged("search"));
  history_api_ = std::make_unique<HistoryApi>(context_);
  settings_api_ =
      std::make_unique<SettingsApi>(context_, tagged("settings"), options.settings_saved);
  model_setup_ = std::make_unique<ModelSetup>(
      context_, [settings = settings_api_.get()] { return settings->model(); });
  const std::pair<const char*, PageBridge*> pages[] = {{"rename", rename_.get()},
                                                       {"search", search_.get()},
                                                       {"history", history_api_.get()},
                                                       {"settings", settings_api_.get()},
                                                       {"settings", model_setup_.get()}};
  for (const auto& [prefix, bridge] : pages) {
    for (auto& [name, op] : bridge->operations()) {
      const std::string full = std::string(prefix) + "_" + name;
      names_.push_back(full);
      operations_[full] = std::move(op);
    }
  }
}

AppApi::~AppApi() = default;

Json AppApi::call(const std::string& name, const nlohmann::json& args) const {
  auto it = operations_.find(name);
  if (it == operations_.end()) {
    throw UnknownOperation("unknown operation: " + name);
  }
  return it->second(args.is_array() ? args : nlohmann::json::array());
}

std::vector<std::string> AppApi::names() const {
  return names_;
}

} // namespace quillet::shell
