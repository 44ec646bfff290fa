#pragma once
// The script bridge, free of any window: page operations as functions from
// JSON arguments to a JSON result, pushes as (page, event, payload).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/settings_store.h"
#include "core/journal/history.h"
#include "shell/engine_binding.h"
#include "shell/host.h"

namespace quillet::shell {

// One page bridge's own push: (event, payload).
using PagePushFn = std::function<void(const std::string& event, const Json& payload)>;
// An operation takes its arguments as a JSON array.
using Operation = std::function<Json(const nlohmann::json& args)>;

// A page bridge's push: tags events with the page name; an absent (null)
// payload goes out as an empty map.
PagePushFn make_page_push(Host& host, std::string page);

// No operation of that name exists.
class UnknownOperation : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The n-th argument, or null when absent.
const nlohmann::json& arg(const nlohmann::json& args, std::size_t n);

// What every page bridge shares.
struct BridgeContext {
  std::shared_ptr<config::SettingsStore> settings;
  std::shared_ptr<journal::History> history;
  Host* host = nullptr; // never null once the bridge is built; outlives the bridges
  std::shared_ptr<EngineBinding> engines;
};

class PageBridge {
public:
  virtual ~PageBridge() = default;
  // Public operations by their own (unprefixed) names.
  virtual std::vector<std::pair<std::string, Operation>> operations() = 0;
};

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
  struct Options {
    std::shared_ptr<config::SettingsStore> settings; // loaded from config.json when null
    std::shared_ptr<journal::History> history;       // opened on history.db when null
    Host* host = nullptr;                            // a NullHost when null
    std::shared_ptr<EngineBinding> engines;          // built over settings and history when null
    std::function<void()> settings_saved;
    // Told of every rename the app itself made, as (old path, new path).
    std::function<void(const std::vector<std::pair<std::string, std::string>>&)> renamed;
  };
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
