#pragma once
// JSON text as Quillet writes it: two-space indentation, every non-ASCII
// character as a \uXXXX escape, no trailing newline. And JSON text as Quillet
// reads it: within a size and a nesting depth, so that a hostile file, line
// or reply can neither exhaust memory nor overflow the stack of the code that
// walks the parsed value.

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillet::util {

template <typename Json> std::string dump_json(const Json& value) {
  return value.dump(2, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Bounds for JSON read from files and from other programs. Quillet's own
// files nest a few levels and weigh kilobytes; the bounds sit far above that.
struct JsonLimits {
  std::size_t max_bytes = 8u << 20;
  std::size_t max_depth = 64;
};

// JSON refused before parsing: longer than the limit, nested deeper than it,
// or (for a file) not a regular file.
class JsonLimitError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Throws JsonLimitError when `text` is longer than `limits.max_bytes` or its
// arrays and objects nest deeper than `limits.max_depth`. A linear scan that
// never recurses; brackets inside strings do not count.
void check_json_bounds(std::string_view text, const JsonLimits& limits);

// Parses `text` after check_json_bounds. Throws JsonLimitError or
// nlohmann::json::parse_error.
template <typename Json = nlohmann::json>
Json parse_json_text(std::string_view text, const JsonLimits& limits = {}) {
  check_json_bounds(text, limits);
  return Json::parse(text);
}

// The text of a JSON file, read only when it is a regular file (a FIFO or a
// device named like the file would block or never end) of at most
// `max_bytes`. Throws JsonLimitError for those and OsError when it cannot be
// opened or read.
std::string read_json_file_text(const std::filesystem::path& path, std::size_t max_bytes);

// read_json_file_text, then parse_json_text.
template <typename Json = nlohmann::json>
Json read_json_file(const std::filesystem::path& path, const JsonLimits& limits = {}) {
  return parse_json_text<Json>(read_json_file_text(path, limits.max_bytes), limits);
}

} // namespace quillet::util
