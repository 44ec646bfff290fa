#include "util/json_text.h"

namespace quillet::util {

using nlohmann::json;

std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', true, json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(2, ' ', true, json::error_handler_t::replace);
}

} // namespace quillet::util
