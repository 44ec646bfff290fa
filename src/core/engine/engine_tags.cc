// Tagging instead of renaming: a proposal's fields are written on its file as
// freedesktop tags and a description, and the file keeps its name. Each file
// is journaled like a rename, before its attributes change, with what they
// were, so that an undo (of the batch or the one file, also after a restart)
// writes them back.

#include <set>

#include "core/engine/engine.h"
#include "core/engine/engine_detail.h"
#include "core/util/cancel.h"
#include "core/util/fs_ops.h"
#include "core/util/unicode.h"
#include "core/util/xattrs.h"

namespace quillet::engine {

using detail::file_name;
using detail::log;
using detail::parent_of;

namespace {

// The value is trimmed and lower-cased before the comparison, which relies on naming::UNKNOWN
// being lower case itself. Blank values count as not known.
bool known(const std::string& value) {
  const std::string v = util::to_lower(util::trim(value));
  return !v.empty() && v != naming::UNKNOWN;
}

// Trims each tag and drops the empty ones: "red, ,blue" gives {"red", "blue"}. The comma added to
// the text closes the last tag, which would otherwise be lost.
std::vector<std::string> split_tags(const std::string& text) {
  std::vector<std::string> out;
  std::string tag;
  for (char c : text + ",") {
    if (c == ',') {
      if (!util::trim(tag).empty()) {
        out.push_back(util::trim(tag));
      }
      tag.clear();
    } else {
      tag += c;
    }
  }
  return out;
}

} // namespace

// Adds the known field values to the tags the file had. Those keep their place and spelling, and a
// value that differs from a tag only in case is not added. With "Invoice,2024" on the file, the
// values "invoice" and "red, blue" give "Invoice,2024,red blue".
std::string tags_for(const naming::Fields& fields, const std::string& had) {
  std::vector<std::string> tags = split_tags(had);
  std::set<std::string> seen;
  for (const auto& t : tags) {
    seen.insert(util::case_fold(t));
  }
  for (const auto& [name, value] : fields) {
    if (!known(value)) {
      continue;
    }
    // A comma would split the value into two tags.
    std::string tag;
    for (char c : util::trim(value)) {
      if (c == ',' || c == ' ') {
        // A run of commas and spaces becomes one space, and none is put at the start.
        if (!tag.empty() && tag.back() != ' ') {
          tag += ' ';
        }
      } else {
        tag += c;
      }
    }
    tag = util::trim(tag);
    // insert().second is false for a tag already seen, whether it was on the file or came from an
    // earlier field.
    if (!tag.empty() && seen.insert(util::case_fold(tag)).second) {
      tags.push_back(tag);
    }
  }
  std::string out;
  for (const auto& t : tags) {
    out += (out.empty() ? "" : ",") + t;
  }
  return out;
}

// Joins the known fields as "name: value", with underscores in names shown as spaces: doc_type
// "invoice" and total "12" give "doc type: invoice, total: 12". Empty when no field is known.
std::string description_for(const naming::Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (known(value)) {
      std::string key = name;
      for (char& c : key) {
        if (c == '_') {
          c = ' ';
        }
      }
      out += (out.empty() ? "" : ", ") + key + ": " + util::trim(value);
    }
  }
  return out;
}

// The result's vectors run parallel to `proposals`, and a file's failure is recorded there while
// the loop goes on. For each file the order is fixed: compare its stamp, read the old attributes,
// open the journal row, write the new ones, finish the row.
ApplyResult Engine::tag(std::vector<RenameProposal>& proposals, const std::string& profile_name,
                        const ApplyJournal& journal) {
  ApplyResult result;
  result.outcomes.assign(proposals.size(), ApplyOutcome::Unchanged);
  result.rename_ids.assign(proposals.size(), 0);
  auto fail = [&](std::size_t i, const std::string& error) {
    result.outcomes[i] = ApplyOutcome::Failed;
    result.failed.emplace_back(proposals[i], error);
  };
  std::size_t i = 0;
  for (; i < proposals.size(); ++i) {
    RenameProposal& p = proposals[i];
    // Keeps the Unchanged outcome assigned above.
    if (!p.ok() || !p.approved) {
      continue;
    }
    if (util::cancel_requested()) {
      log()->info("tagging stopped after {} file(s)", result.renamed);
      // `i` stays on this file, so the loop after this one marks it and the approved files behind
      // it as Skipped.
      break;
    }
    if (p.analysed) {
      const auto now = util::file_stamp(p.path);
      // Tags made from content that has since changed would describe the wrong file.
      if (now && *now != *p.analysed) {
        fail(i, CHANGED_SINCE_ANALYSIS);
        continue;
      }
    }
    journal::Attributes before;
    try {
      // Tags first, comment second: the code below reads them as before[0] and before[1].
      before = {{util::XDG_TAGS, util::get_xattr(p.path, util::XDG_TAGS)},
                {util::XDG_COMMENT, util::get_xattr(p.path, util::XDG_COMMENT)}};
    } catch (const util::OsError& e) {
      fail(i, util::xattrs_unsupported(e.error_number()) ? NO_TAGS_HERE : e.what());
      continue;
    }
    const std::string tags = tags_for(p.fields, before[0].second.value_or(""));
    const std::string description = description_for(p.fields);
    // When there is nothing to write, the old value is carried over, so an attribute is not
    // blanked. Tags are merged with the old ones, but a new description replaces the old comment.
    const journal::Attributes after = {
        {util::XDG_TAGS, tags.empty() ? before[0].second : std::optional<std::string>(tags)},
        {util::XDG_COMMENT,
         description.empty() ? before[1].second : std::optional<std::string>(description)}};
    // Opened by the first file that gets this far, so a run in which none does leaves no batch.
    // The batch is recorded under that file's folder.
    if (!result.batch_id) {
      result.batch_id = history_->start_batch(parent_of(p.path), profile_name, journal.joins,
                                              journal.made_folders);
      log()->info("tagging batch #{}", *result.batch_id);
    }
    // Journaled before the attributes change, as a rename is before the file moves.
    const std::int64_t row = history_->begin_tagging(*result.batch_id, p.path, before, after);
    try {
      for (const auto& [name, value] : after) {
        util::set_xattr(p.path, name, value);
      }
    } catch (const util::OsError& e) {
      // What was written goes back: a file is tagged wholly or not at all.
      for (const auto& [name, value] : before) {
        // Each attribute has its own try, so failing to put one back does not keep the other from
        // being restored.
        try {
          util::set_xattr(p.path, name, value);
        } catch (const util::OsError& again) {
          log()->warn("tagging: {} keeps part of its new tags: {}", file_name(p.path),
                      again.what());
        }
      }
      history_->abandon_rename(row);
      fail(i, util::xattrs_unsupported(e.error_number()) ? NO_TAGS_HERE : e.what());
      continue;
    }
    history_->finish_tagging(row, p.path, tags);
    // The file keeps its name, so the name reported with the Renamed outcome is its present one.
    p.new_name = file_name(p.path);
    result.outcomes[i] = ApplyOutcome::Renamed;
    result.rename_ids[i] = row;
    ++result.renamed;
  }
  // Does nothing unless the loop above was stopped, since `i` is otherwise already at the end.
  for (; i < proposals.size(); ++i) {
    if (proposals[i].ok() && proposals[i].approved) {
      result.outcomes[i] = ApplyOutcome::Skipped;
    }
  }
  // Reached when a batch was opened but writing the attributes failed for each file in it.
  if (result.batch_id && result.renamed == 0) {
    history_->discard_empty_batch(*result.batch_id);
    result.batch_id.reset();
  }
  return result;
}

} // namespace quillet::engine
