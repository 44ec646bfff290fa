/*
 * Joins the page bridges into one table of operations keyed by prefixed name, through which the
 * page's calls are dispatched. The constructor checks the shared pieces, copies them into one
 * context, builds each bridge on it and then gathers their operations. After that the table is
 * only read: a call is a lookup by full name followed by running the operation found.
 */
#include "shell/bridges/app_api.h"

#include <stdexcept>

#include "shell/bridges/history_api.h"
#include "shell/bridges/model_setup.h"
#include "shell/bridges/rename_api.h"
#include "shell/bridges/search_api.h"
#include "shell/bridges/settings_api.h"

namespace quillet::shell {

namespace {

// The required pieces `options` leaves null, by their field names.
std::string missing_pieces(const AppApi::Options& options) {
  std::string missing;
  const std::pair<const char*, bool> pieces[] = {{"settings", options.settings != nullptr},
                                                 {"history", options.history != nullptr},
                                                 {"engines", options.engines != nullptr},
                                                 {"run_options", options.run_options != nullptr}};
  for (const auto& [name, given] : pieces) {
    if (!given) {
      // With history and engines null, the text becomes "history, engines"; it stays empty when
      // nothing is missing.
      missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
  }
  return missing;
}

} // namespace

AppApi::AppApi(Options options) {
  // Checked before any bridge is built, so none is handed a null shared piece; a null host is
  // allowed and replaced below.
  if (const std::string missing = missing_pieces(options); !missing.empty()) {
    throw std::invalid_argument("AppApi needs the pieces the app shares; missing: " + missing);
  }
  context_.settings = options.settings;
  context_.history = options.history;
  context_.host = options.host ? options.host : &null_host_;
  context_.engines = options.engines;
  context_.run_options = options.run_options;
  context_.run_ended = options.run_ended;
  context_.onboarded = options.onboarded;
  context_.pacing = options.pacing;
  auto tagged = [this](const std::string& page) { return make_page_push(*context_.host, page); };
  rename_ = std::make_unique<RenameApi>(context_, tagged("rename"), options.renamed);
  search_ = std::make_unique<SearchApi>(context_, tagged("search"));
  history_api_ = std::make_unique<HistoryApi>(context_);
  settings_api_ =
      std::make_unique<SettingsApi>(context_, tagged("settings"), options.settings_saved);
  // The lambda keeps a raw pointer to the settings bridge, so that bridge must be built first.
  model_setup_ = std::make_unique<ModelSetup>(
      context_, [settings = settings_api_.get()] { return settings->model(); });
  const std::pair<const char*, PageBridge*> pages[] = {{"rename", rename_.get()},
                                                       {"search", search_.get()},
                                                       {"history", history_api_.get()},
                                                       {"settings", settings_api_.get()},
                                                       {"settings", model_setup_.get()}};
  // Two bridges share the "settings" prefix: if both offered the same name, the later operation
  // would replace the earlier one, while names_ would list it twice.
  for (const auto& [prefix, bridge] : pages) {
    for (auto& [name, op] : bridge->operations()) {
      const std::string full = std::string(prefix) + "_" + name;
      names_.push_back(full);
      operations_[full] = std::move(op);
    }
  }
}

// Defined here, where the bridge types are complete, as unique_ptr needs to delete them.
AppApi::~AppApi() = default;

Json AppApi::call(const std::string& name, const nlohmann::json& args) const {
  auto it = operations_.find(name);
  if (it == operations_.end()) {
    throw UnknownOperation("unknown operation: " + name);
  }
  // Anything but an array, such as null or an object, reaches the operation as an empty argument
  // list.
  return it->second(args.is_array() ? args : nlohmann::json::array());
}

std::vector<std::string> AppApi::names() const {
  return names_;
}

} // namespace quillet::shell
