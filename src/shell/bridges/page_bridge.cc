/*
 * Gives the bridges their shared plumbing: a push function bound to one page, and lookup of an
 * argument by position that yields null instead of failing.
 */
#include "shell/bridges/page_bridge.h"

namespace quillet::shell {

namespace {

const nlohmann::json& null_json() {
  // Static, so the reference that arg returns stays valid.
  static const nlohmann::json value;
  return value;
}

} // namespace

PagePushFn make_page_push(Host& host, std::string page) {
  return [&host, page = std::move(page)](const std::string& event, const Json& payload) {
    host.push(page, event, payload.is_null() ? Json::object() : payload);
  };
}

const nlohmann::json& arg(const nlohmann::json& args, std::size_t n) {
  if (args.is_array() && n < args.size()) {
    return args[n];
  }
  return null_json();
}

} // namespace quillet::shell
