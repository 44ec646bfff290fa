#pragma once
// JSON text as Quillet writes it: two-space indentation, every non-ASCII
// character as a \uXXXX escape, no trailing newline.

#include <string>

#include <nlohmann/json.hpp>

namespace quillet::util {

template <typename Json> std::string dump_json(const Json& value) {
  return value.dump(2, ' ', true, nlohmann::json::error_handler_t::replace);
}

} // namespace quillet::util
