/*
 * Turns internal identifiers, raw error texts and stored records into the words and small JSON
 * lists the interface shows. The choice tables feed the value lists, the JSON lists and the
 * language instruction, so an entry added to a table reaches them all. The two failure summaries
 * look for known phrases in a fixed order, and the first match decides the headline and the
 * advice. The record helpers at the end return edited copies and leave their input untouched.
 * Nothing here changes shared state: results depend on the arguments and on constant tables.
 */
#include "shell/page/text_helpers.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/model/vision_backend.h"
#include "core/naming/name_builder.h"
#include "core/util/unicode.h"
#include "shell/page/platform_words.h"

namespace quillet::shell {

// Each pair is the label shown to the user, then the value; choice_values and choices_json rely on
// that order.
const Choices NAME_FORMAT_CHOICES = {{"kebab-case", "kebab"},
                                     {"snake_case", "snake"},
                                     {"Pascal_Case", "pascal_snake"},
                                     {"Spaces", "spaces"}};
const Choices DATE_MODE_CHOICES = {
    {"No date", "none"}, {"Date first", "prefix"}, {"Date last", "suffix"}};
const Choices DATE_SOURCE_CHOICES = {
    {"Modified", "modified"}, {"Created", "created"}, {"In the file", "content"}};
const Choices LANGUAGE_CHOICES = {{"English", "en"}, {"German", "de"},     {"French", "fr"},
                                  {"Spanish", "es"}, {"Portuguese", "pt"}, {"Italian", "it"},
                                  {"Dutch", "nl"}};

// The grey at the end covers "generic", "auto" and any profile without a colour of its own.
std::string profile_chip_color(const std::string& profile) {
  if (profile == "document") {
    return "#7c5cff";
  }
  if (profile == "product_catalog") {
    return "#2e8b57";
  }
  return "#6b7280";
}

// The words given here must stay lower-case: profile_of_word compares them with lower-cased input.
// A profile without a word of its own is shown under its identifier.
std::string profile_chip_label(const std::string& profile) {
  if (profile == "product_catalog") {
    return "product";
  }
  if (profile == "document") {
    return "filing";
  }
  if (profile == "generic") {
    return "descriptive";
  }
  return profile;
}

std::string profile_word(const std::string& profile) {
  return profile == "auto" ? "smart" : profile_chip_label(profile);
}

// Reverses profile_word over the given list, and the first match wins: "Filing" is lower-cased to
// "filing", which is the word of "document", so "document" is returned. An identifier itself
// matches in its exact spelling only, so "Document" does not find "document". The result is empty
// when nothing matches.
std::string profile_of_word(const std::string& word, const std::vector<std::string>& profiles) {
  const std::string lower = util::to_lower(word);
  for (const auto& p : profiles) {
    if (p == word || profile_word(p) == lower) {
      return p;
    }
  }
  return {};
}

std::string profile_display_label(const std::string& profile) {
  if (profile == "auto") {
    return "Smart \u2014 pick per file";
  }
  if (profile == "generic") {
    return "Descriptive";
  }
  if (profile == "document") {
    return "Filing";
  }
  if (profile == "product_catalog") {
    return "Product";
  }
  return profile;
}

// Expects the extension with its leading dot, in any letter case: ".PDF" finds the ".pdf" icon,
// while "pdf" gets the plain page that unknown extensions get.
std::string doc_icon(const std::string& extension) {
  static const std::vector<std::pair<std::string, std::string>> icons = {
      {".pdf", "\U0001F4D5"},  {".docx", "\U0001F4D8"},  {".xlsx", "\U0001F4D7"},
      {".pptx", "\U0001F4D9"}, {".eml", "\u2709\uFE0F"}, {".txt", "\U0001F4C4"},
      {".md", "\U0001F4C4"},   {".csv", "\U0001F4CA"}};
  const std::string ext = util::to_lower(extension);
  for (const auto& [k, v] : icons) {
    if (k == ext) {
      return v;
    }
  }
  return "\U0001F4C4";
}

std::vector<std::string> choice_values(const Choices& choices) {
  std::vector<std::string> values;
  for (const auto& [label, value] : choices) {
    values.push_back(value);
  }
  return values;
}

// Labelled formats come first, in the order they are displayed, followed by those the naming code
// knows but the table has no label for. The search before each append keeps duplicates out.
std::vector<std::string> name_format_values() {
  std::vector<std::string> values = choice_values(NAME_FORMAT_CHOICES);
  for (const auto& format : naming::NAME_FORMATS) {
    if (std::find(values.begin(), values.end(), format) == values.end()) {
      values.push_back(format);
    }
  }
  return values;
}

nlohmann::ordered_json choices_json(const Choices& choices) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& [label, value] : choices) {
    nlohmann::ordered_json item;
    item["value"] = value;
    item["label"] = label;
    out.push_back(item);
  }
  return out;
}

// Builds the prompt sentence that asks for names in another language. An empty code counts as
// English, which needs no instruction; an unknown code also gives an empty string, so a caller
// cannot tell the two apart. "DE" becomes "de" and yields a sentence naming German twice.
std::string language_directive(const std::string& code) {
  const std::string key = util::to_lower(code.empty() ? "en" : code);
  if (key == "en") {
    return {};
  }
  for (const auto& [label, value] : LANGUAGE_CHOICES) {
    if (value == key) {
      return "Write the file name in " + label + ": translate the descriptive words into " + label +
             ", but keep company names, brand names, people's names, acronyms and dates exactly as "
             "they appear.";
    }
  }
  return {};
}

namespace {
// The comparison is case-sensitive and callers pass lower-cased text, so needles must be written
// in lower case.
bool contains_any(const std::string& text, std::initializer_list<const char*> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const char* n) { return text.find(n) != std::string::npos; });
}
} // namespace

std::pair<std::string, std::string> humanize_error(const std::string& raw) {
  // The failures with a cause of their own come first: their words carry
  // the advice, and some contain words the generic cases below look for.
  if (raw.find(model::KEY_REFUSED_TEXT) != std::string::npos) {
    return {"The model server refused the API key",
            "Check the key in Settings, then Analyze again."};
  }
  if (raw.find(model::NO_VISION_TEXT) != std::string::npos) {
    return {"The model server can't read images",
            "It has no vision projector: start llama-server with --mmproj, or choose a model "
            "that takes images."};
  }
  if (raw.find(model::LOADING_TEXT) != std::string::npos) {
    return {"The model is still loading", "Wait until the server is ready, then Regenerate."};
  }
  if (raw.find(model::REPLY_CUT_TEXT) != std::string::npos) {
    return {"The model's reply was cut off",
            "It ran past its length limit without the naming format \u2014 try Regenerate."};
  }
  if (raw.find(model::TOO_LARGE_TEXT) != std::string::npos) {
    return {"The model server sent an oversized reply", "Check the server, then Regenerate."};
  }
  // Lower-cased only from here on, because the model texts above are matched exactly as spelled.
  const std::string t = util::to_lower(raw);
  // Connection trouble is tested before the status codes, so a text holding both "timed out" and "
  // 500" is reported as a server that does not respond.
  if (contains_any(t,
                   {"connection", "refused", "max retries", "timed out", "timeout", "urlopen"})) {
    return {"Model server not responding",
            "Check that the AI engine status at the top right says Ready, then Analyze again."};
  }
  // The unfinished "error code: 5" is a prefix that takes in the whole 5xx range, such as 500 and
  // 503; "error code: 4" below does the same for 4xx.
  if (contains_any(t, {"error code: 5", "compute error", " 500"})) {
    return {"The AI engine hit a snag", "This file caused a server error \u2014 try Regenerate."};
  }
  if (contains_any(t, {"error code: 4", " 400"})) {
    return {"The AI engine rejected this file", "It may be too large or an unusual format."};
  }
  if (contains_any(t, {"cannot identify", "decode", "unsupported", "truncated", "broken"})) {
    return {"Couldn't read this file", "The file may be corrupt or an unsupported format."};
  }
  return {"Couldn't analyze this file",
          "Something went wrong \u2014 try Regenerate or Analyze again."};
}

namespace {

// The number of an "[Errno N] …" text; -1 when it has none.
int errno_of(const std::string& error) {
  static const std::string PREFIX = "[Errno ";
  const auto at = error.find(PREFIX);
  if (at == std::string::npos) {
    return -1;
  }
  int n = 0;
  std::size_t i = at + PREFIX.size();
  const std::size_t digits = i;
  // The bound on n keeps the multiplication from overflowing: reading stops after a sixth
  // significant digit at the latest. If more digits follow, the character at i is not the closing
  // bracket and the result is -1.
  for (; i < error.size() && error[i] >= '0' && error[i] <= '9' && n < 100000; ++i) {
    n = n * 10 + (error[i] - '0');
  }
  return i > digits && i < error.size() && error[i] == ']' ? n : -1;
}

} // namespace

// Gives one headline and one advice for the whole batch. Texts are joined and error numbers
// pooled, so a single file's cause can speak for all: with three failures of which one holds
// "[Errno 28]" on Linux, and no permission error, the headline is "The disk is full — 3 files
// unchanged". An empty or non-array argument gives two empty strings.
std::pair<std::string, std::string> summarize_renames_failed(const nlohmann::json& failed) {
  if (!failed.is_array() || failed.empty()) {
    return {"", ""};
  }
  const std::size_t n = failed.size();
  const std::string files = std::to_string(n) + " file" + (n == 1 ? "" : "s");
  std::string blob;
  std::set<int> errnos;
  bool missing = false;
  std::string first_error;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& f = failed[i];
    std::string error = f.is_object() && f.contains("error") && f["error"].is_string()
                            ? f["error"].get<std::string>()
                            : std::string();
    // Keeps the first non-empty text in its original case for the fallback at the end, since the
    // joined text is lower-cased.
    if (first_error.empty()) {
      first_error = error;
    }
    // A text without a number adds -1, which equals no errno constant tested below.
    errnos.insert(errno_of(error));
    missing = missing || (f.is_object() && f.value("missing", false) == true);
    blob += (i ? " " : "") + error;
  }
  blob = util::to_lower(blob);
  if (contains_any(blob, {"permission denied"}) || errnos.count(EACCES) ||
      util::trim(blob) == "errno 1") {
    return {std::string(platform_words::BLOCKED_HEADLINE) + " \u2014 " + files + " unchanged",
            platform_words::BLOCKED_ADVICE};
  }
  if (contains_any(blob, {"no space"}) || errnos.count(ENOSPC)) {
    return {"The disk is full \u2014 " + files + " unchanged",
            "Free up space on this volume and try again."};
  }
  if (contains_any(blob, {"read-only"}) || errnos.count(EROFS)) {
    return {"That folder is read-only \u2014 " + files + " unchanged",
            "The volume is mounted read-only, so nothing can be renamed there."};
  }
  if (contains_any(blob, {"refusing to overwrite"})) {
    return {files + (n == 1 ? " already exists" : " already exist") + " under the new name",
            "Edit the proposed names, or exclude those rows, then rename again. Nothing was "
            "overwritten."};
  }
  // The flag is consulted only after the causes above, so a disk or permission error elsewhere in
  // the batch takes precedence over a missing file.
  if (missing) {
    return {files + (n == 1 ? " is no longer where it was" : " are no longer where they were"),
            "They were moved or deleted since the analysis. Re-analyze the folder."};
  }
  if (contains_any(blob, {"changed since the analysis"})) {
    return {files + " changed since the analysis",
            "Another file has its name now, or it was edited: analyse again, then rename."};
  }
  return {files + " could not be renamed",
          "Your system reported: " + first_error + (n > 1 ? " (each file's error is listed)" : "")};
}

// Returns the title, the message and the details. Problems are sorted by how their text begins, so
// the prefixes tested here must match the wording of whoever writes them; other texts count as
// "could not be reverted". With 3 reverted and 2 problems the head reads "Restored 3 of 5 names."
// Any nonzero count gives the "partly finished" title, so this wording suits an undo that left
// something behind.
std::tuple<std::string, std::string, std::string>
summarize_undo(int reverted, const std::vector<std::string>& problems) {
  int missing = 0, taken = 0, other = 0;
  for (const auto& p : problems) {
    if (p.rfind("missing", 0) == 0) {
      ++missing;
    } else if (p.rfind("original name", 0) == 0) {
      ++taken;
    } else {
      ++other;
    }
  }
  const int total = reverted + static_cast<int>(problems.size());
  std::vector<std::string> reasons;
  if (missing) {
    reasons.push_back(std::to_string(missing) +
                      " could not be found where they were renamed \u2014 the folder or files may "
                      "have been moved, renamed, or deleted.");
  }
  if (taken) {
    reasons.push_back(std::to_string(taken) +
                      " could not be restored because a file with the original name exists again.");
  }
  if (other) {
    reasons.push_back(std::to_string(other) + " could not be reverted.");
  }
  std::string title;
  std::string head;
  if (reverted == 0) {
    title = "Couldn't undo this rename";
    head = total == 0 ? "There was nothing to undo."
                      : "None of the " + std::to_string(total) + " renames could be undone.";
  } else {
    title = "Undo partly finished";
    head = "Restored " + std::to_string(reverted) + " of " + std::to_string(total) + " names.";
  }
  std::string message = head;
  if (!reasons.empty()) {
    // Together with the newline that starts each bullet, this leaves a blank line between the head
    // and the list.
    message += "\n";
    for (const auto& r : reasons) {
      message += "\n\u2022 " + r;
    }
  }
  std::string details;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    details += (i ? "\n" : "") + problems[i];
  }
  return {title, message, details};
}

// A missing key, a null and a non-object all read as empty text. Other non-string values come back
// as their JSON text, so the number 12 becomes "12".
std::string text_member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) {
    return {};
  }
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return {};
  }
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Drops every object whose name matches regardless of letter case, and keeps the rest in order,
// entries that are not objects included. A record without a name reads as an empty one, so an
// empty `name` removes those. If `stored` is not an array the result is an empty array.
config::RecordList records_without(const config::RecordList& stored, const std::string& name) {
  config::RecordList kept = config::RecordList::array();
  const std::string key = util::case_fold(name);
  if (stored.is_array()) {
    for (const auto& entry : stored) {
      if (!(entry.is_object() &&
            util::case_fold(text_member(nlohmann::json(entry), "name")) == key)) {
        kept.push_back(entry);
      }
    }
  }
  return kept;
}

// Removing the old entries first keeps the name unique: adding "Invoices" replaces "invoices". The
// new record goes to the chosen end of the list, not to the place its predecessor held.
config::RecordList records_with(const config::RecordList& stored, const config::RecordList& record,
                                RecordPlace place) {
  config::RecordList kept = records_without(stored, text_member(nlohmann::json(record), "name"));
  kept.insert(place == RecordPlace::First ? kept.begin() : kept.end(), record);
  return kept;
}

} // namespace quillet::shell
