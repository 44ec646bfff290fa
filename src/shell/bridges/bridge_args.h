#pragma once
// Checked reading of page arguments, shared by every page bridge: a wrong
// type, an unknown choice or an over-long text is refused with a sentence
// that says what was expected (std::invalid_argument), which the combined
// bridge hands to the page as the call's error. Nothing is coerced: a number
// where a text belongs is refused, not turned into its digits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillet::shell {

// Longest texts a page may send: a path, a URL, a model, version, preset,
// search or file name, a rule's words, a search query or naming instruction,
// a dialog's message, a review row id.
inline constexpr std::size_t MAX_PATH_CHARS = 4096;
inline constexpr std::size_t MAX_URL_CHARS = 2048;
inline constexpr std::size_t MAX_NAME_CHARS = 256;
inline constexpr std::size_t MAX_RULE_CHARS = 200;
inline constexpr std::size_t MAX_QUERY_CHARS = 1000;
inline constexpr std::size_t MAX_MESSAGE_CHARS = 4000;
inline constexpr std::size_t MAX_ROW_ID_CHARS = 24;
// Most entries a folder or rule list may hold.
inline constexpr std::size_t MAX_LIST_ENTRIES = 500;
// Most entries a list of review or result rows may hold: a whole folder's
// files.
inline constexpr std::size_t MAX_ROW_ENTRIES = 100000;

// A whole number (an integral JSON number, or a float without fraction).
// Throws std::invalid_argument naming `what`.
std::int64_t checked_id(const nlohmann::json& value, const std::string& what);

// A boolean; `fallback` when null. Throws std::invalid_argument.
bool checked_bool(const nlohmann::json& value, const std::string& what, bool fallback);

// A text of at most `max_chars` code points without NUL characters;
// `fallback` when null. Throws std::invalid_argument.
std::string checked_text(const nlohmann::json& value, const std::string& what,
                         std::size_t max_chars, const std::string& fallback = {});

// One of `allowed`; `fallback` when null or empty. Throws
// std::invalid_argument listing the choices.
std::string checked_choice(const nlohmann::json& value, const std::string& what,
                           const std::vector<std::string>& allowed, const std::string& fallback);

// A list of texts, each at most `max_chars`, at most `max_entries` of them;
// empty when null. Throws std::invalid_argument.
std::vector<std::string> checked_text_list(const nlohmann::json& value, const std::string& what,
                                           std::size_t max_chars,
                                           std::size_t max_entries = MAX_LIST_ENTRIES);

// A map (JSON object); an empty map when null. Its members are checked by
// the caller. Throws std::invalid_argument.
const nlohmann::json& checked_map(const nlohmann::json& value, const std::string& what);

// A list of at most `max_entries` entries; an empty list when null. Its
// entries are checked by the caller. Throws std::invalid_argument.
const nlohmann::json& checked_list(const nlohmann::json& value, const std::string& what,
                                   std::size_t max_entries);

// The member `key` of a checked map, or null when absent.
const nlohmann::json& member(const nlohmann::json& map, const char* key);

} // namespace quillet::shell
