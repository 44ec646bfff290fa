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

#include "config/settings.h"
#include "journal/history.h"

namespace quillet::shell {

using Json = nlohmann::ordered_json;

// push(page, event, payload): an absent payload travels as an empty map.
using PushFn =
    std::function<void(const std::string& page, const std::string& event, const Json& payload)>;
// One page bridge's own push: (event, payload).
using PagePushFn = std::function<void(const std::string& event, const Json& payload)>;
using PickFolderFn = std::function<std::optional<std::string>(const std::string& start)>;
using ConfirmFn = std::function<bool(const std::string& title, const std::string& message)>;
// An operation takes its arguments as a JSON array.
using Operation = std::function<Json(const nlohmann::json& args)>;

// A page bridge's push: tags events with the page name; an absent (null)
// payload goes out as an empty map.
PagePushFn make_page_push(PushFn push, std::string page);

// No operation of that name exists.
class UnknownOperation : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The n-th argument, or null when absent.
const nlohmann::json& arg(const nlohmann::json& args, std::size_t n);
std::string arg_text(const nlohmann::json& args, std::size_t n, const std::string& fallback = {});

// What every page bridge shares.
struct BridgeContext {
  std::shared_ptr<config::Settings> settings;
  std::shared_ptr<journal::History> history;
  PickFolderFn pick_folder;
  ConfirmFn confirm;
  // Opens an https link in the default browser; never inside the window.
  std::function<void(const std::string& url)> open_uri;
};

class PageBridge {
public:
  virtual ~PageBridge() = default;
  // Public operations by their own (unprefixed) names.
  virtual std::vector<std::pair<std::string, Operation>> operations() = 0;
};

class RenameApi;
class SettingsApi;

// The one bridge object of the window: the four page bridges under their
// page prefixes, sharing one Settings and one History, each pushing with its
// page tag. Thread-safe to call from several threads as far as the page
// bridges are.
class AppApi {
public:
  struct Options {
    std::shared_ptr<config::Settings> settings; // loaded from config.json when null
    std::shared_ptr<journal::History> history;  // opened on history.db when null
    PushFn push;
    PickFolderFn pick_folder;
    ConfirmFn confirm;
    std::function<void()> settings_saved;
    std::function<void(const std::string& url)> open_uri;
  };
  explicit AppApi(Options options);
  ~AppApi();

  // Calls "{page}_{operation}". Throws UnknownOperation, or what the
  // operation throws.
  Json call(const std::string& name, const nlohmann::json& args) const;
  // Every exposed name, page by page in order.
  std::vector<std::string> names() const;

  RenameApi& rename() { return *rename_; }
  SettingsApi& settings_api() { return *settings_api_; }
  const std::shared_ptr<config::Settings>& settings() const { return context_.settings; }
  const std::shared_ptr<journal::History>& history() const { return context_.history; }

private:
  BridgeContext context_;
  std::unique_ptr<RenameApi> rename_;
  std::unique_ptr<PageBridge> search_;
  std::unique_ptr<PageBridge> history_api_;
  std::unique_ptr<SettingsApi> settings_api_;
  std::vector<std::string> names_;
  std::map<std::string, Operation> operations_;
};

} // namespace quillet::shell
