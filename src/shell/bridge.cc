/*
 * Builds one table of named operations from four page bridges and dispatches calls to it by name.
 * The constructor first fills the shared context, putting a stand-alone default where an option is
 * absent, then creates the bridges, then moves their operations into the map. A call looks its
 * name up in that map and runs the operation on an argument array. Operations can read that array
 * through arg and arg_text, which tolerate missing positions.
 */
#include "shell/bridge.h"

#include "shell/rename_api.h"
#include "shell/settings_api.h"
#include "shell/tokens.h"

namespace quillet::shell {

namespace {

// One null value that lives as long as the program, so arg() can return a reference even when the
// argument does not exist.
const nlohmann::json& null_json() {
  static const nlohmann::json value;
  return value;
}

// The Search and History pages' bridges; their operations arrive with the
// search and history features.
class SimplePageApi : public PageBridge {
public:
  std::vector<std::pair<std::string, Operation>> operations() override {
    return {{"bootstrap", [](const nlohmann::json&) {
               Json out;
               out["appName"] = APP_NAME;
               return out;
             }}};
  }
};

} // namespace

PagePushFn make_page_push(PushFn push, std::string page) {
  return [push = std::move(push), page = std::move(page)](const std::string& event,
                                                          const Json& payload) {
    // A null payload becomes {}, while any other value, an array included, goes out unchanged.
    push(page, event, payload.is_null() ? Json::object() : payload);
  };
}

// The result refers into args or to the shared null, so it must not be kept longer than args. With
// args ["a"], n = 1 fails the size test and yields null.
const nlohmann::json& arg(const nlohmann::json& args, std::size_t n) {
  if (args.is_array() && n < args.size()) {
    return args[n];
  }
  return null_json();
}

std::string arg_text(const nlohmann::json& args, std::size_t n, const std::string& fallback) {
  const auto& v = arg(args, n);
  if (v.is_string()) {
    return v.get<std::string>();
  }
  // Other types come back as their JSON text: 5 gives "5" and true gives "true". An empty string
  // was already returned above, so it does not trigger the fallback.
  return v.is_null() ? fallback : v.dump();
}

AppApi::AppApi(Options options) {
  context_.settings = options.settings
                          ? options.settings
                          : std::make_shared<config::Settings>(config::Settings::load());
  context_.history = options.history ? options.history : std::make_shared<journal::History>();
  context_.pick_folder = options.pick_folder
                             ? options.pick_folder
                             : PickFolderFn([](const std::string&) { return std::nullopt; });
  // With no way to ask, the answer is false, the same as when the user declines.
  context_.confirm = options.confirm
                         ? options.confirm
                         : ConfirmFn([](const std::string&, const std::string&) { return false; });
  context_.open_uri = options.open_uri ? options.open_uri : [](const std::string&) {};
  PushFn push = options.push ? options.push
                             : PushFn([](const std::string&, const std::string&, const Json&) {});
  // Captures push by copy, so the page pushes stay usable after the constructor's locals are gone.
  auto tagged = [push](const std::string& page) { return make_page_push(push, page); };
  rename_ = std::make_unique<RenameApi>(context_, tagged("rename"));
  search_ = std::make_unique<SimplePageApi>();
  history_api_ = std::make_unique<SimplePageApi>();
  settings_api_ =
      std::make_unique<SettingsApi>(context_, tagged("settings"), options.settings_saved);
  const std::pair<const char*, PageBridge*> pages[] = {{"rename", rename_.get()},
                                                       {"search", search_.get()},
                                                       {"history", history_api_.get()},
                                                       {"settings", settings_api_.get()}};
  for (const auto& [prefix, bridge] : pages) {
    for (auto& [name, op] : bridge->operations()) {
      // "search" and "bootstrap" give "search_bootstrap"; the prefix keeps the equally named
      // operations of different pages apart.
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
  // A value that is not an array is dropped, not wrapped: args of 5 reaches the operation as [],
  // so its first argument reads as null.
  return it->second(args.is_array() ? args : nlohmann::json::array());
}

std::vector<std::string> AppApi::names() const {
  return names_;
}

} // namespace quillet::shell
