#pragma once
// Review rows: the map the Rename page shows for one proposal, with the
// evidence behind its name (the plan finished it already: the corrections
// and rules that fired are the proposal's own); and the finder of
// byte-identical files among the rows.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/engine.h"

namespace quillet::shell {

using Json = nlohmann::ordered_json;

// True for a proposal that failed because its file holds nothing to name it
// by (no bytes, or a text of only white space): such a file is skipped, and
// its row says so, instead of reporting a failure. Reads the file's size.
bool skipped_as_empty(const engine::RenameProposal& proposal);

// What the date in a new name is, for RenameProposal::date_from's words;
// "" for an unknown one.
std::string date_origin_text(const std::string& date_from);

// A field the model rates below this (0 to 1) marks its card for a look.
inline constexpr double LOW_CONFIDENCE = 0.5;

// The words of a skipped empty file's row: (headline, detail).
inline constexpr const char* EMPTY_FILE_HEAD = "Skipped \u2014 the file is empty";
inline constexpr const char* EMPTY_FILE_DETAIL = "There is nothing in it to name it by.";

// The review row of `proposal` under `id`, its name as planned. A failed row
// carries "skipped": true when skipped_as_empty or never analysed (then
// "neverAnalysed": the pattern). A named row carries "look": true when it
// needs a second look (its "review" reasons: a field not found in the file's
// text, one the model rates below LOW_CONFIDENCE, a name it could not make),
// "confidence": its least sure field's rating where the model rated any, and
// "sortKey": the natural order of its file name (util::natural_sort_key).
// Reads only the file's status; never fails.
Json review_row(const engine::RenameProposal& proposal, const std::string& id);

// Groups of row ids whose files are byte-identical, largest group first.
// Only files sharing a size are read, in pieces; unreadable files are left out.
std::vector<std::vector<std::string>>
duplicate_groups(const std::vector<std::pair<std::string, std::string>>& id_and_path);

} // namespace quillet::shell
