#pragma once
// Checked reading of page arguments for the History and Settings bridges: a
// wrong type, an unknown choice or an over-long text is refused with a
// sentence that says what was expected (std::invalid_argument), which the
// combined bridge hands to the page as the call's error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillet::shell {

// Longest texts a page may send: a path, a URL, a model or version name, a
// rule's words.
inline constexpr std::size_t MAX_PATH_CHARS = 4096;
inline constexpr std::size_t MAX_URL_CHARS = 2048;
inline constexpr std::size_t MAX_NAME_CHARS = 256;
inline constexpr std::size_t MAX_RULE_CHARS = 200;
// Most entries a folder or rule list may hold.
inline constexpr std::size_t MAX_LIST_ENTRIES = 500;

// A whole number (an integral JSON number, or a float without fraction).
// Throws std::invalid_argument naming `what`.
std::int64_t checked_id(const nlohmann::json& value, const std::string& what);

// A boolean; `fallback` when null. Throws std::invalid_argument.
bool checked_bool(const nlohmann::json& value, const std::string& what, bool fallback);

// A text of at most `max_chars` code points; `fallback` when null. Throws
// std::invalid_argument.
std::string checked_text(const nlohmann::json& value, const std::string& what,
                         std::size_t max_chars, const std::string& fallback = {});

// One of `allowed`; `fallback` when null or empty. Throws
// std::invalid_argument listing the choices.
std::string checked_choice(const nlohmann::json& value, const std::string& what,
                           const std::vector<std::string>& allowed, const std::string& fallback);

// A list of texts, each at most `max_chars`; empty when null. Throws
// std::invalid_argument.
std::vector<std::string> checked_text_list(const nlohmann::json& value, const std::string& what,
                                           std::size_t max_chars);

} // namespace quillet::shell
