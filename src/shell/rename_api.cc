/*
 * Answers the page's calls for the Rename view. operations() ties each call name to a method and
 * unpacks the positional JSON arguments for it. The methods here read settings through a snapshot
 * and change them through update_and_save, and the saving ones then answer with the state as
 * stored, so the page can redraw from the answer. bootstrap() gathers the other read methods into
 * one answer with what the view needs to start.
 */
#include "shell/rename_api.h"

#include <filesystem>

#include "core/config/app_dir.h"
#include "core/naming/name_builder.h"
#include "shell/text_helpers.h"
#include "shell/thumbnails.h"
#include "shell/tokens.h"
#include "core/util/unicode.h"

namespace quillet::shell {

namespace fs = std::filesystem;

namespace {

// save_defaults writes these fields and saved_naming returns them, so a field added here is both
// stored and sent to the page.
const char* const NAMING_FIELDS[] = {"default_profile", "name_format", "date_mode", "date_source",
                                     "filename_language"};
// A preset holds the naming fields and also an instruction, which is not part of the saved
// defaults. save_preset and presets() share this list, so what is written is also read back.
const char* const PRESET_KEYS[] = {"default_profile", "name_format",       "date_mode",
                                   "date_source",     "filename_language", "instruction"};

bool is_directory(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports a failed lookup, such as a folder that may not be read, as
  // false where the other one would throw.
  return !path.empty() && fs::is_directory(path, ec);
}



std::string last_component(const std::string& path) {
  std::string p = path;
  // A trailing slash would make filename() empty, so "/data/Scans/" is cut to "/data/Scans" and
  // gives "Scans". The size test keeps the root "/" whole; it has no file name, so the path itself
  // is returned.
  while (p.size() > 1 && p.back() == '/') {
    p.pop_back();
  }
  std::string name = fs::path(p).filename().string();
  return name.empty() ? path : name;
}

} // namespace

// The profiles are fetched once here and kept; bootstrap and example both work from this copy.
RenameApi::RenameApi(BridgeContext context, PagePushFn push, RenamedFn renamed)
    : ctx_(std::move(context)), push_(std::move(push)), renamed_(std::move(renamed)),
      profiles_(naming::get_profiles()) {}

// The functions capture `this`, so the object must outlive the returned list. Methods that return
// plain text, such as choose_folder and example, are wrapped in Json to fit the common Operation
// type.
std::vector<std::pair<std::string, Operation>> RenameApi::operations() {
  return {
      {"bootstrap", [this](const nlohmann::json&) { return bootstrap(); }},
      {"choose_folder",
       [this](const nlohmann::json& a) { return Json(choose_folder(arg_text(a, 0))); }},
      {"delete_preset", [this](const nlohmann::json& a) { return delete_preset(arg_text(a, 0)); }},
      {"example",
       [this](const nlohmann::json& a) { return Json(example(arg_text(a, 0), arg_text(a, 1))); }},
      {"folder_state", [this](const nlohmann::json& a) { return folder_state(arg_text(a, 0)); }},
      {"output_options", [this](const nlohmann::json&) { return output_options(); }},
      {"save_defaults", [this](const nlohmann::json& a) { return save_defaults(arg(a, 0)); }},
      {"save_preset", [this](const nlohmann::json& a) { return save_preset(arg(a, 0)); }},
      {"set_organize_base",
       [this](const nlohmann::json& a) { return set_organize_base(arg_text(a, 0)); }},
      {"analyze", [this](const nlohmann::json& a) { return analyze(arg_text(a, 0), arg(a, 1)); }},
      {"analyze_one",
       [this](const nlohmann::json& a) { return analyze_one(arg_text(a, 0), arg(a, 1)); }},
      {"preview_one",
       [this](const nlohmann::json& a) { return preview_one(arg_text(a, 0), arg(a, 1)); }},
      {"stop_analyze", [this](const nlohmann::json&) { return stop_analyze(); }},
      {"regenerate", [this](const nlohmann::json& a) { return regenerate(arg_text(a, 0)); }},
      {"apply",
       [this](const nlohmann::json& a) {
         return apply(arg(a, 0), arg_text(a, 1), arg_text(a, 2));
       }},
      {"confirm",
       [this](const nlohmann::json& a) { return Json(confirm(arg_text(a, 0), arg_text(a, 1))); }},
      {"undo", [this](const nlohmann::json&) { return undo(); }},
      {"trash", [this](const nlohmann::json& a) { return trash(arg_text(a, 0), arg_text(a, 1)); }},
      {"exclude", [this](const nlohmann::json& a) { return exclude(arg_text(a, 0)); }},
      {"find_duplicates", [this](const nlohmann::json&) { return find_duplicates(); }},
      {"thumb", [](const nlohmann::json& a) { return thumb_answer(arg_text(a, 0)); }},
      {"quick_look",
       [this](const nlohmann::json& a) { return quick_look(*ctx_.host, arg_text(a, 0)); }},
  };
}

Json RenameApi::saved_naming() const {
  Json out = Json::object();
  // One snapshot serves the whole loop, so the fields belong to the same state of the settings
  // even if a save happens meanwhile.
  const config::SettingsSnapshot s = ctx_.settings->snapshot();
  for (const char* field : NAMING_FIELDS) {
    out[field] = s->get(field).value_or(nlohmann::json(""));
  }
  return out;
}

Json RenameApi::presets() const {
  Json out = Json::array();
  const config::SettingsSnapshot s = ctx_.settings->snapshot();
  const auto& stored = s->naming_presets;
  if (!stored.is_array()) {
    return out;
  }
  for (const auto& p : stored) {
    // Entries that are not maps or have no name are left out of the answer only; the stored list
    // is not touched.
    if (!p.is_object() || text_member(p, "name").empty()) {
      continue;
    }
    Json record;
    record["name"] = text_member(p, "name");
    for (const char* key : PRESET_KEYS) {
      // A key the stored preset lacks becomes "", so the page finds the same keys in every preset.
      record[key] = text_member(p, key);
    }
    out.push_back(record);
  }
  return out;
}

Json RenameApi::bootstrap() {
  const config::Settings s = *ctx_.settings->snapshot();
  Json out;
  out["appName"] = APP_NAME;
  // A last folder that no longer exists is sent as "", and folder_state("") then answers with ok
  // false and a count of 0.
  const std::string folder = is_directory(s.last_folder) ? s.last_folder : std::string();
  out["folder"] = folder;
  out["folderState"] = folder_state(folder);
  Json profiles = Json::array();
  // "auto" is put in by hand ahead of the entries from profiles_, which makes it the first choice
  // on the page.
  profiles.push_back(
      {{"value", "auto"},
       {"label", profile_display_label("auto")},
       {"tip", "Detect the right naming style per file (Filing / Product / Descriptive)"}});
  for (const auto& [name, profile] : profiles_) {
    profiles.push_back(
        {{"value", name}, {"label", profile_display_label(name)}, {"tip", profile.description()}});
  }
  out["profiles"] = profiles;
  out["formats"] = choices_json(NAME_FORMAT_CHOICES);
  out["dateModes"] = choices_json(DATE_MODE_CHOICES);
  out["dateSources"] = choices_json(DATE_SOURCE_CHOICES);
  out["languages"] = choices_json(LANGUAGE_CHOICES);
  out["saved"] = saved_naming();
  out["example"] = example(s.default_profile, s.name_format);
  out["undoable"] = ctx_.history->has_undoable();
  out["output"] = output_options();
  out["presets"] = presets();
  return out;
}

std::string RenameApi::choose_folder(const std::string& start) {
  // The dialog starts in the home folder when the page names none. If no folder comes back, the
  // answer is "", so the page must not take an empty answer for a path.
  auto chosen = ctx_.host->pick_folder(start.empty() ? config::home_dir().string() : start);
  return chosen.value_or("");
}

Json RenameApi::folder_state(const std::string& text) {
  // The text comes as typed, so it is trimmed and the home shorthand expanded first. The folder
  // test, the history count and the name all use that expanded path.
  const std::string trimmed = util::trim(text);
  const std::string expanded = config::expand_home(trimmed);
  const bool ok = !trimmed.empty() && is_directory(expanded);
  // The history is asked only about a folder that exists; otherwise the count is 0 and the label
  // carries no number. A count of 1 reads "(1 file)", 3 reads "(3 files)".
  const std::int64_t reuse = ok ? ctx_.history->cached_analysis_count(expanded) : 0;
  Json out;
  out["ok"] = ok;
  out["name"] = ok ? last_component(expanded) : std::string();
  out["reuseCount"] = reuse;
  out["reuseLabel"] = reuse > 0 ? "Reuse previous analysis (" + std::to_string(reuse) + " file" +
                                      (reuse == 1 ? "" : "s") + ")"
                                : std::string("Reuse previous analysis");
  return out;
}

std::string RenameApi::example(const std::string& profile, const std::string& format) {
  // Runs the profile's own example reply through the parser, the name builder and the format, so
  // the sample changes with the length limit and the chosen format. An unknown profile or one
  // without an example gives "".
  auto sample = [&](const std::string& name) -> std::string {
    const naming::Profile* p = naming::find_profile(profiles_, name);
    if (!p || p->example().empty()) {
      return {};
    }
    const std::int64_t configured = ctx_.settings->snapshot()->max_filename_len;
    // A limit of zero or less counts as not set and becomes 120. The test comes before the cast,
    // which would turn a negative number into a huge size.
    const auto max_len = configured > 0 ? static_cast<std::size_t>(configured) : 120;
    return naming::apply_format(naming::build_base_name(p->parse_reply(p->example()), *p, max_len),
                                format);
  };
  if (profile == "auto") {
    // "auto" has no single naming style, so the "document" profile supplies its sample.
    const std::string s = sample("document");
    return "Picks Filing / Product / Descriptive per file" +
           (s.empty() ? "" : "  \u00b7  e.g. " + s);
  }
  const std::string s = sample(profile);
  return s.empty() ? std::string() : "e.g. " + s;
}

Json RenameApi::save_defaults(const nlohmann::json& opts) {
  ctx_.settings->update_and_save(
      [&](config::Settings& s) {
        for (const char* field : NAMING_FIELDS) {
          // Only the fields the page sent are written, so a partial map leaves the others as they
          // were. If `opts` is not a map, no field changes.
          if (opts.is_object() && opts.contains(field)) {
            s.set(field,
                  opts[field].is_string() ? opts[field] : nlohmann::json(opts[field].dump()));
          }
        }
      },
      {std::begin(NAMING_FIELDS), std::end(NAMING_FIELDS)});
  Json out;
  out["ok"] = true;
  out["saved"] = saved_naming();
  out["message"] = "Saved \u2014 new sessions will start with these naming choices";
  return out;
}

Json RenameApi::save_preset(const nlohmann::json& payload) {
  const std::string name = util::trim(text_member(payload, "name"));
  // The name is checked after trimming and before the settings are touched, so a name of spaces
  // alone saves nothing.
  if (name.empty()) {
    Json out;
    out["ok"] = false;
    out["message"] = "Give the preset a name first.";
    return out;
  }
  nlohmann::json record = {{"name", name}};
  for (const char* key : PRESET_KEYS) {
    record[key] = text_member(payload, key);
  }
  ctx_.settings->update_and_save(
      [&](config::Settings& s) {
        // Saving under an existing name replaces that preset and moves it to the end. Names are
        // compared case-folded, so "Invoices" replaces "invoices". The list is rebuilt from the
        // settings handed to the function, not from an earlier snapshot, which could lack a change
        // made in between.
        config::RecordList kept = records_without(s.naming_presets, name);
        kept.push_back(config::RecordList(record));
        s.naming_presets = kept;
      },
      {"naming_presets"});
  Json out;
  out["ok"] = true;
  // presets() takes a new snapshot, so it has to be called after the save to include the new
  // preset.
  out["presets"] = presets();
  out["message"] = "Saved preset \u201c" + name + "\u201d.";
  return out;
}

Json RenameApi::delete_preset(const std::string& name) {
  ctx_.settings->update_and_save(
      [&](config::Settings& s) {
        // The name is trimmed as in save_preset, so both find the same record. A name that matches
        // no record removes nothing, and the answer still has ok true.
        s.naming_presets = records_without(s.naming_presets, util::trim(name));
      },
      {"naming_presets"});
  Json out;
  out["ok"] = true;
  out["presets"] = presets();
  return out;
}

Json RenameApi::output_options() {
  const config::Settings s = *ctx_.settings->snapshot();
  // Starting as an array gives the page [] when there are no folders. It also makes push_back add
  // each braced pair of members as one map.
  Json folders = Json::array();
  for (const auto& path : s.output_folders) {
    folders.push_back({{"path", path}, {"name", last_component(path)}});
  }
  Json out;
  out["folders"] = folders;
  out["default"] = s.default_output_folder;
  out["organizeBase"] = s.organize_base;
  return out;
}

Json RenameApi::set_organize_base(const std::string& base) {
  const auto saved = ctx_.settings->update_and_save(
      [&](config::Settings& s) { s.organize_base = util::trim(base); }, {"organize_base"});
  Json out;
  // The answer takes the base from the settings that update_and_save returned, so the page gets
  // the trimmed text as stored and not its own input. An empty base is accepted and clears the
  // setting.
  out["ok"] = true;
  out["organizeBase"] = saved->organize_base;
  return out;
}

} // namespace quillet::shell
