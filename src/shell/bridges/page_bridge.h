#pragma once
// What every page bridge is made of: its operations (functions from JSON
// arguments to a JSON result), its pushes (page, event, payload) and the
// context the bridges share.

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
#include "core/server/run_policy.h"
#include "shell/host.h"
#include "shell/services/current_run_options.h"
#include "shell/services/engine_binding.h"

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
  // The Rename page's current run options: set by its runs, read by Search
  // when it reads new files.
  std::shared_ptr<CurrentRunOptions> run_options;
  // How runs of files treat the model server (the session's RunPolicy);
  // null where no server is supervised (tests of a bridge alone).
  std::shared_ptr<server::RunPolicy> pacing;
  // Told after each Rename run that ends with "done": its payload and its
  // files. May be empty.
  std::function<void(const Json& done, const std::vector<std::string>& files)> run_ended;
  // Told once the welcome is finished. May be empty.
  std::function<void()> onboarded;
};

class PageBridge {
public:
  virtual ~PageBridge() = default;
  // Public operations by their own (unprefixed) names.
  virtual std::vector<std::pair<std::string, Operation>> operations() = 0;
};

} // namespace quillet::shell
