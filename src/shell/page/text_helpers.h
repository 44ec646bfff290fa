#pragma once
// Presentation constants and text functions shared by the page bridges:
// profile labels and colours, the naming choice lists, the language
// directive, document icons and the friendly failure summaries. Pure.

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/settings.h"

namespace quillet::shell {

using Choices = std::vector<std::pair<std::string, std::string>>; // (label, value)
extern const Choices NAME_FORMAT_CHOICES;
extern const Choices DATE_MODE_CHOICES;
extern const Choices DATE_SOURCE_CHOICES;
extern const Choices LANGUAGE_CHOICES;

std::string profile_chip_color(const std::string& profile);
std::string profile_chip_label(const std::string& profile);
std::string profile_display_label(const std::string& profile);
// The naming style in one lower-case word, as the window calls it: "smart"
// for "auto", "descriptive", "filing", "product"; another profile's own name.
std::string profile_word(const std::string& profile);
// The profile a word names: the window's words ("smart", "descriptive",
// "filing", "product") and the profiles' own names alike; "" for neither.
std::string profile_of_word(const std::string& word, const std::vector<std::string>& profiles);
std::string doc_icon(const std::string& extension);

// The values of the choices, in list order.
std::vector<std::string> choice_values(const Choices& choices);

// Every name format a call may ask for: the page's choices, then the formats
// the name builder knows beyond them ("camel"), which a saved setting, a
// preset or the command line may name although the page does not offer them.
std::vector<std::string> name_format_values();

// Choices as page maps {"value", "label"} in list order.
nlohmann::ordered_json choices_json(const Choices& choices);

// The sentence that makes names come out in another language; "" for English
// and unknown codes.
std::string language_directive(const std::string& code);

// (headline, detail) for a raw failure text.
std::pair<std::string, std::string> humanize_error(const std::string& raw);

// (headline, advice) for rename failures: maps with "name", "error" and,
// when the file is really gone from where it was, "missing": true. Errors
// are sorted by their "[Errno N]" number, never by a part of one; what fits
// no known cause is reported in the system's own words.
std::pair<std::string, std::string> summarize_renames_failed(const nlohmann::json& failed);

// (title, message, details) after reverting a batch.
std::tuple<std::string, std::string, std::string>
summarize_undo(int reverted, const std::vector<std::string>& problems);

// A member of a JSON record as text: strings as they are, other values as
// JSON, "" when the member is missing, null or `obj` is not a map.
std::string text_member(const nlohmann::json& obj, const char* key);

// A stored list of named records (presets, saved searches) less those whose
// "name" equals `name` case-folded; entries that are not maps stay.
config::RecordList records_without(const config::RecordList& stored, const std::string& name);

// Where a record saved into a stored list goes.
enum class RecordPlace { First, Last };

// A stored list of named records with `record` saved into it: the record
// it replaces (same "name", case-folded) leaves, and `record` goes first or
// last.
config::RecordList records_with(const config::RecordList& stored, const config::RecordList& record,
                                RecordPlace place);

} // namespace quillet::shell
