/*
 * Validates JSON values that pages send and either returns them in a C++ type or throws. Each
 * check treats null as an absent argument first, except checked_id, which has no fallback and
 * refuses it. Failures go through one helper, so the messages share one sentence form. The map and
 * list checks cover only the container; member() then fetches single entries for further checks.
 */
#include "shell/bridges/bridge_args.h"

#include <cmath>
#include <stdexcept>

#include "core/util/unicode.h"

namespace quillet::shell {

namespace {

// "The batch id" and "a whole number" give "The batch id must be a whole number."
[[noreturn]] void refuse(const std::string& what, const std::string& expected) {
  throw std::invalid_argument(what + " must be " + expected + ".");
}

} // namespace

std::int64_t checked_id(const nlohmann::json& value, const std::string& what) {
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 3.0 passes as 3, while 3.5 is refused. The bound lies just below 2^53, up to which a double
    // holds every whole number exactly, and it keeps the cast within the range of int64.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15) {
      return static_cast<std::int64_t>(d);
    }
  }
  refuse(what, "a whole number");
}

bool checked_bool(const nlohmann::json& value, const std::string& what, bool fallback) {
  if (value.is_null()) {
    return fallback;
  }
  if (!value.is_boolean()) {
    refuse(what, "true or false");
  }
  return value.get<bool>();
}

std::string checked_text(const nlohmann::json& value, const std::string& what,
                         std::size_t max_chars, const std::string& fallback) {
  if (value.is_null()) {
    return fallback;
  }
  if (!value.is_string()) {
    refuse(what, "a text");
  }
  const auto& text = value.get_ref<const std::string&>();
  // A NUL ends a path or a name at every system call: the text the check
  // saw would not be the one used.
  if (text.find('\0') != std::string::npos) {
    refuse(what, "a text without NUL characters");
  }
  // Byte length bounds the code-point count from above: count only when it
  // could matter.
  if (text.size() > max_chars && util::length(text) > max_chars) {
    // With a limit of 200, 150 letters of two bytes each take 300 bytes, so they are counted and
    // pass; 201 letters end here.
    refuse(what, "at most " + std::to_string(max_chars) + " characters long");
  }
  return text;
}

std::string checked_choice(const nlohmann::json& value, const std::string& what,
                           const std::vector<std::string>& allowed, const std::string& fallback) {
  // No fallback is passed on, so null and "" both arrive as an empty text and take this function's
  // own fallback, which is not compared with the allowed choices.
  const std::string text = checked_text(value, what, MAX_NAME_CHARS);
  if (text.empty()) {
    return fallback;
  }
  for (const auto& a : allowed) {
    if (a == text) {
      return text;
    }
  }
  // Three choices a, b and c read “a”, “b” or “c”. The first position is tested before the last,
  // so a single choice gets no "or".
  std::string list;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    list += (i == 0                    ? ""
             : i + 1 == allowed.size() ? " or "
                                       : ", ") +
            ("\u201c" + allowed[i] + "\u201d");
  }
  refuse(what, list);
}

std::vector<std::string> checked_text_list(const nlohmann::json& value, const std::string& what,
                                           std::size_t max_chars, std::size_t max_entries) {
  std::vector<std::string> out;
  if (value.is_null()) {
    return out;
  }
  if (!value.is_array()) {
    refuse(what, "a list of texts");
  }
  // The size is tested before any entry is read, so an over-long list costs no copying.
  if (value.size() > max_entries) {
    refuse(what, "a list of at most " + std::to_string(max_entries) + " entries");
  }
  // "The output folders" reads "Every entry of the output folders".
  std::string entry = what;
  if (entry.rfind("The ", 0) == 0) {
    entry[0] = 't';
  }
  for (const auto& item : value) {
    out.push_back(checked_text(item, "Every entry of " + entry, max_chars));
  }
  return out;
}

const nlohmann::json& checked_map(const nlohmann::json& value, const std::string& what) {
  // Static because a reference is returned. Otherwise the result is value itself, so the caller
  // must keep value alive while using it.
  static const nlohmann::json empty = nlohmann::json::object();
  if (value.is_null()) {
    return empty;
  }
  if (!value.is_object()) {
    refuse(what, "a map");
  }
  return value;
}

const nlohmann::json& checked_list(const nlohmann::json& value, const std::string& what,
                                   std::size_t max_entries) {
  static const nlohmann::json empty = nlohmann::json::array();
  if (value.is_null()) {
    return empty;
  }
  if (!value.is_array()) {
    refuse(what, "a list");
  }
  if (value.size() > max_entries) {
    refuse(what, "a list of at most " + std::to_string(max_entries) + " entries");
  }
  return value;
}

// A non-map also yields null, so lookups can be nested without testing each level, and the checks
// above then apply their fallbacks.
const nlohmann::json& member(const nlohmann::json& map, const char* key) {
  static const nlohmann::json none;
  if (!map.is_object()) {
    return none;
  }
  auto it = map.find(key);
  return it == map.end() ? none : *it;
}

} // namespace quillet::shell
