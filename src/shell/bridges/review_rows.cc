/*
 * Builds the JSON row the review list shows for each rename proposal, and groups rows whose files
 * hold the same bytes. review_row fills the keys common to all rows, then parts ways: a failed
 * proposal gets an error text and returns early, while a good one gets its split name, reasons to
 * look twice, confidence, rationale and tags. The helpers read the proposal without changing it,
 * and is_unknown decides for all of them whether a field has a value worth showing.
 * duplicate_groups stands apart, working on ids and paths alone.
 */
#include "shell/bridges/review_rows.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sys/stat.h>

#include "core/extract/extensions.h"
#include "core/naming/name_builder.h"
#include "core/util/file_systems.h"
#include "core/util/hashing.h"
#include "core/util/unicode.h"
#include "shell/page/text_helpers.h"

namespace quillet::shell {

namespace fs = std::filesystem;

namespace {

// Counted in code points, so the cut can't fall inside a UTF-8 sequence.
constexpr std::size_t SNIPPET_CHARS = 220;
constexpr std::size_t HASH_PIECE = 1048576;
// A proposed stem this long asks for a look.
constexpr std::size_t LONG_NAME_CHARS = 100;

// (stem, ".ext") of a planned name: the plan added `ext`, the file's own
// extension, to the stem it finished, whose rules may have put dots in it.
// Other names split where the corrections learned split.
std::pair<std::string, std::string> split_name(const std::string& name, const std::string& ext) {
  // With ".pdf", "v1.2 notes.pdf" gives "v1.2 notes" and ".pdf". The size test keeps the unsigned
  // subtraction from wrapping. The comparison is case-sensitive, so "Notes.PDF" takes the path
  // below; an empty ext matches any name and leaves it whole as the stem.
  if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
    return {name.substr(0, name.size() - ext.size()), ext};
  }
  std::string stem = naming::stem_of(name);
  // The second part is whatever follows the stem, so the two joined give the name again.
  return {stem, name.substr(stem.size())};
}

// Blank values count as unknown, and neither letter case nor outer spaces matter.
bool is_unknown(const std::string& value) {
  const std::string v = util::to_lower(util::trim(value));
  return v.empty() || v == naming::UNKNOWN;
}

Json tags_of(const engine::RenameProposal& p, const std::string& chip, const std::string& stem) {
  Json tags = Json::object();
  for (const auto& [k, v] : p.fields) {
    if (!is_unknown(v)) {
      tags[k] = util::trim(v);
    }
  }
  // Set after the fields, so a field that happens to be called "filing" or "name" gives way to
  // these.
  if (!chip.empty()) {
    tags["filing"] = chip;
  }
  if (!stem.empty()) {
    tags["name"] = stem;
  }
  return tags;
}

std::string field_words(const std::string& field) {
  std::string key = field;
  std::replace(key.begin(), key.end(), '_', ' ');
  return key;
}

// No value means that no confidence was given for the field, which is not the same as a confidence
// of 0.
std::optional<double> confidence_of(const engine::RenameProposal& p, const std::string& field) {
  for (const auto& [name, value] : p.confidence) {
    if (name == field) {
      return value;
    }
  }
  return std::nullopt;
}

// The pointer leads into p.grounding, so it is good only while p lives and that list is unchanged.
// Null means the field was not checked.
const naming::FieldGrounding* grounding_of(const engine::RenameProposal& p,
                                           const std::string& field) {
  for (const auto& g : p.grounding) {
    if (g.field == field) {
      return &g;
    }
  }
  return nullptr;
}

int percent(double confidence) {
  // Clamped before rounding: 0.856 gives 86, and 1.2 gives 100.
  return static_cast<int>(std::lround(std::clamp(confidence, 0.0, 1.0) * 100));
}

// Collects the reasons to check a name by hand; an empty array means there are none. The checks
// add up, so one proposal can carry several, though very short and very long exclude each other.
Json review_of(const engine::RenameProposal& p, const std::string& stem) {
  Json reasons = Json::array();
  for (const auto& g : p.grounding) {
    if (!g.grounded) {
      reasons.push_back(field_words(g.field) + ": " + g.reason);
    }
  }
  for (const auto& [field, value] : p.fields) {
    const auto sure = confidence_of(p, field);
    // An unknown value is not reported as unsure, and a field without a confidence is not held to
    // be a doubtful one.
    if (sure && *sure < LOW_CONFIDENCE && !is_unknown(value)) {
      reasons.push_back(field_words(field) + ": the model is only " +
                        std::to_string(percent(*sure)) + "% sure of \u201c" + util::trim(value) +
                        "\u201d");
    }
  }
  // Starts out false when there are no fields, or a proposal without any would pass as one whose
  // fields are all unknown.
  bool all_unknown = !p.fields.empty();
  for (const auto& [k, v] : p.fields) {
    all_unknown = all_unknown && is_unknown(v);
  }
  // Only the start is compared, so the fallback name with something added to it is caught too.
  if (stem.rfind(naming::FALLBACK_BASE, 0) == 0 || all_unknown) {
    reasons.push_back("The AI couldn\u2019t confidently identify this file");
  }
  // Hyphens and underscores carry no meaning of their own: "a-b" leaves two characters and is
  // called very short. The long check below counts the whole stem, separators included, from 100
  // up.
  std::string bare;
  for (char c : stem) {
    if (c != '-' && c != '_') {
      bare += c;
    }
  }
  const std::size_t length = util::to_code_points(stem).size();
  if (util::to_code_points(bare).size() < 3) {
    reasons.push_back("The proposed name is very short");
  } else if (length >= LONG_NAME_CHARS) {
    // Real names of the naming styles run to about sixty characters; one
    // near the length limit is most often the model rambling on.
    reasons.push_back("The proposed name is very long (" + std::to_string(length) +
                      " characters) \u2014 check that it says what the file is");
  }
  return reasons;
}

} // namespace

std::string date_origin_text(const std::string& date_from) {
  static const std::map<std::string, std::string> words = {
      {"photo_taken", "When the photo was taken (its EXIF date)"},
      {"message_sent", "When the e-mail was sent (its Date: header)"},
      {"pdf_created", "When the PDF was created (its document information)"},
      {"document_created", "When the document was created (its properties)"},
      {"read", "A date read in the file\u2019s content"},
      {"file_name", "The date in the file\u2019s name"},
      {"created", "The file\u2019s creation date"},
      {"modified", "The file\u2019s modification date"},
      {"modified_instead",
       "The file\u2019s modification date \u2014 it carries no date of its own"},
      {"now", "Today\u2019s date \u2014 the file\u2019s dates could not be read"},
  };
  auto it = words.find(date_from);
  // An origin not in the table gives an empty text instead of an error.
  return it == words.end() ? std::string() : it->second;
}

namespace {

// Tells how the name came about: how the file was read, which values were found and how well they
// held up, where the date came from, and the start of the text.
Json rationale_of(const engine::RenameProposal& p) {
  Json out;
  if (p.index_kind == "image") {
    out["read"] = "Looked at the picture";
  } else if (p.index_kind == "document") {
    out["read"] = "Read the document";
  } else if (p.index_kind == "text") {
    out["read"] = "Read the text";
  } else {
    out["read"] = "Read the file";
  }
  Json fields = Json::array();
  for (const auto& [k, v] : p.fields) {
    if (!is_unknown(v)) {
      Json field = {{"k", field_words(k)}, {"v", util::trim(v)}};
      // Where the value was looked for in the file's text, what was found.
      if (const auto* g = grounding_of(p, k)) {
        field["grounded"] = g->grounded;
        if (!g->grounded) {
          field["why"] = g->reason;
        }
      }
      if (const auto sure = confidence_of(p, k)) {
        field["confidence"] = percent(*sure);
      }
      fields.push_back(std::move(field));
    }
  }
  out["fields"] = fields;
  if (p.index_kind == "text") {
    // Tells a text whose values were looked up from one where no check took place.
    out["checked"] = !p.grounding.empty();
  }
  if (!p.date_from.empty()) {
    out["date"] = date_origin_text(p.date_from);
  }
  std::u32string collapsed;
  bool in_space = false;
  for (const char32_t cp : util::to_code_points(p.index_content)) {
    if (util::is_white_space(cp)) {
      in_space = true;
      continue;
    }
    // A run of white space becomes one space, written only when a visible character follows, so "
    // Total \n\n due" becomes "Total due" with nothing in front.
    if (in_space && !collapsed.empty()) {
      collapsed += U' ';
    }
    in_space = false;
    collapsed += cp;
    if (collapsed.size() >= SNIPPET_CHARS) {
      break;
    }
  }
  // A space and a character can be added in one turn, taking 219 to 221, so the result is still
  // cut to the limit.
  out["snippet"] = util::from_code_points(collapsed.substr(0, SNIPPET_CHARS));
  return out;
}

} // namespace

bool skipped_as_empty(const engine::RenameProposal& p) {
  if (!p.error) {
    return false;
  }
  // A text of only white space is refused by extraction with these words;
  // a file of no bytes fails in whichever decoder its type has.
  if (p.error->find(": file is empty") != std::string::npos) {
    return true;
  }
  struct stat st {};
  // stat follows links, so a link to an empty file counts. The regular file test keeps out folders
  // and devices, which can also report a size of 0.
  return ::stat(p.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// Makes the complete row for one proposal. new_name is read only after the failed case has
// returned, because a failed proposal need not have one.
Json review_row(const engine::RenameProposal& p, const std::string& id) {
  const std::string old_name = fs::path(p.path).filename().string();
  const std::string ext_lower = extract::file_extension(p.path);
  const std::string chip = profile_chip_label(p.profile_name);
  Json row;
  row["id"] = id;
  row["ok"] = p.ok();
  row["path"] = p.path;
  row["oldName"] = old_name;
  row["icon"] = doc_icon(ext_lower);
  row["isImage"] = extract::IMAGE_EXTS.count(ext_lower) > 0;
  row["chipLabel"] = chip;
  row["chipColor"] = profile_chip_color(p.profile_name);
  row["cached"] = p.cached;
  row["sortKey"] = util::natural_sort_key(old_name);
  // On a USB stick, a Windows disk or a share, the card flags an edited name
  // such a file system would refuse while it is typed. Each folder's file
  // system is asked once for the life of the process.
  static util::FolderFileSystems file_systems;
  // The key is left out for other file systems, so its absence means no such limits are flagged.
  if (file_systems.family(fs::path(p.path).parent_path().string()) == util::FsFamily::Windows) {
    row["fsWindows"] = true;
  }
  if (!p.ok()) {
    row["stem"] = "";
    row["ext"] = "";
    row["proposed"] = "";
    const std::string raw = p.error.value_or("");
    // A file kept private was never read: its row says which pattern kept it.
    const bool kept_private = p.never_analysed.has_value();
    // Privacy is decided first, so for a private file the size is not even asked for.
    const bool empty = !kept_private && skipped_as_empty(p);
    const auto [head, detail] =
        kept_private ? std::pair<std::string, std::string>(raw, "")
        : empty      ? std::pair<std::string, std::string>(EMPTY_FILE_HEAD, EMPTY_FILE_DETAIL)
                     : humanize_error(raw);
    // Marks rows that were passed over on purpose, to set them apart from real failures.
    row["skipped"] = empty || kept_private;
    if (kept_private) {
      row["isImage"] = false; // no thumbnail is asked for
      row["neverAnalysed"] = *p.never_analysed;
    }
    row["errorHead"] = head;
    row["errorDetail"] = detail;
    row["errorRaw"] = raw;
    row["raw_output"] = p.raw_output;
    return row;
  }
  const auto [stem, ext] = split_name(*p.new_name, ext_lower);
  Json learned = Json::array();
  for (const auto& e : p.learned) {
    learned.push_back({{"from", e.from}, {"to", e.to}});
  }
  Json ruled = Json::array();
  for (const auto& r : p.ruled) {
    // The rule's JSON is written out as text and parsed again into the Json type used here.
    ruled.push_back(Json::parse(r.to_json().dump()));
  }
  row["stem"] = stem;
  row["ext"] = ext;
  row["proposed"] = *p.new_name;
  Json review = review_of(p, stem);
  // Must come before the next line, which moves the reasons out of review.
  row["look"] = !review.empty();
  row["review"] = std::move(review);
  std::optional<double> least_sure;
  for (const auto& [field, sure] : p.confidence) {
    // The row shows its weakest field: 0.9 and 0.4 give 40. With no confidences at all the key is
    // left out, so the page isn't told 100.
    least_sure = std::min(least_sure.value_or(1.0), sure);
  }
  if (least_sure) {
    row["confidence"] = percent(*least_sure);
  }
  row["rationale"] = rationale_of(p);
  row["learned"] = learned;
  row["ruled"] = ruled;
  row["tags"] = tags_of(p, chip, stem);
  row["raw_output"] = p.raw_output;
  return row;
}

namespace {

// SHA-256 of a file read in pieces; empty when it cannot be read.
std::string file_digest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return {};
  }
  util::Sha256 sha;
  std::vector<char> piece(HASH_PIECE);
  while (in) {
    // The last read usually comes up short and sets the fail bit, yet gcount still says how many
    // bytes arrived, and those must be hashed too.
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (in.gcount() > 0) {
      sha.update(piece.data(), static_cast<std::size_t>(in.gcount()));
    }
  }
  // A read error midway would leave the digest of only a part of the file, which could match
  // another file wrongly, so it is dropped. A file of no bytes does get a digest.
  if (in.bad()) {
    return {};
  }
  return sha.hex_digest();
}

} // namespace

std::vector<std::vector<std::string>>
duplicate_groups(const std::vector<std::pair<std::string, std::string>>& id_and_path) {
  // Sizes in table order of their first file.
  std::vector<std::uintmax_t> size_order;
  // The map sorts by size, so the order in which sizes first appear is kept separately in
  // size_order.
  std::map<std::uintmax_t, std::vector<std::size_t>> by_size;
  for (std::size_t i = 0; i < id_and_path.size(); ++i) {
    std::error_code ec;
    const auto size = fs::file_size(id_and_path[i].second, ec);
    // A file that is gone or can't be examined is left out and doesn't stop the search.
    if (ec) {
      continue;
    }
    auto& members = by_size[size];
    if (members.empty()) {
      size_order.push_back(size);
    }
    members.push_back(i);
  }
  std::vector<std::vector<std::string>> groups;
  for (const auto size : size_order) {
    const auto& members = by_size[size];
    // A size held by one file can't have a duplicate, so that file is never read. With sizes 10,
    // 20, 10, 10 only the three files of size 10 are hashed.
    if (members.size() < 2) {
      continue;
    }
    std::vector<std::string> digest_order;
    std::map<std::string, std::vector<std::string>> by_digest;
    for (std::size_t i : members) {
      const std::string digest = file_digest(id_and_path[i].second);
      // Unreadable files all yield the empty digest; kept, they would be grouped as copies of each
      // other.
      if (digest.empty()) {
        continue;
      }
      auto& ids = by_digest[digest];
      if (ids.empty()) {
        digest_order.push_back(digest);
      }
      ids.push_back(id_and_path[i].first);
    }
    for (const auto& d : digest_order) {
      if (by_digest[d].size() >= 2) {
        groups.push_back(by_digest[d]);
      }
    }
  }
  // The largest groups come first. The sort is stable, so groups of equal size stay in the order
  // found above.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return groups;
}

} // namespace quillet::shell
