#pragma once
// JSON text as Quillet writes it: two-space indentation, every non-ASCII
// character as a \uXXXX escape, no trailing newline.

#include <string>

#include <nlohmann/json.hpp>

namespace quillet::util {

std::string dump_json(const nlohmann::ordered_json& value);
std::string dump_json(const nlohmann::json& value);

} // namespace quillet::util
