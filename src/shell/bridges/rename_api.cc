/*
 * Connects the Rename page to the program: a table of named operations turns the page's JSON
 * arguments into checked strings, maps and rows, then hands them to the methods that do the work.
 * The methods defined here cover page set-up, the example name, the naming defaults, presets and
 * output folders. Two stores are shared: the settings, read through snapshots and changed through
 * update_and_save, and the run options, which hold the page's current naming choices. Saving
 * defaults writes the settings first and then rebuilds the run options from what was saved, so the
 * two agree.
 */
#include "shell/bridges/rename_api.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "core/config/app_dir.h"
#include "core/naming/name_builder.h"
#include "core/util/paths.h"
#include "core/util/unicode.h"
#include "shell/bridges/bridge_args.h"
#include "shell/page/text_helpers.h"
#include "shell/page/tokens.h"
#include "shell/services/thumbnails.h"

namespace quillet::shell {

namespace fs = std::filesystem;

namespace {

// Must name the same fields as NAMING_LABELS. One listed only there would pass the checks in
// naming_choices and then not be saved by save_defaults.
const char* const NAMING_FIELDS[] = {"default_profile", "name_format", "date_mode", "date_source",
                                     "filename_language"};
// Used both when a preset is written and when presets are listed, so a key missing here is dropped
// in both directions. The preset's name is handled apart from these.
const char* const PRESET_KEYS[] = {"default_profile", "name_format",       "date_mode",
                                   "date_source",     "filename_language", "instruction"};
// The naming fields as the user knows them, for refusals.
const std::pair<const char*, const char*> NAMING_LABELS[] = {{"default_profile", "The profile"},
                                                             {"name_format", "The name format"},
                                                             {"date_mode", "The date placement"},
                                                             {"date_source", "The date source"},
                                                             {"filename_language", "The language"}};

// Only trash takes an optional row id. The other operations that name a row cannot act without
// one.
enum class Presence { Required, Optional };

// A review row id: "r" or "w" and a number, as analysis runs and watched
// folders number their rows. Absent or empty is "" when optional.
std::string checked_row_id(const nlohmann::json& value, Presence presence) {
  // The length limit comes first, so the shape test below works on text of bounded size.
  const std::string id = checked_text(value, "The row id", MAX_ROW_ID_CHARS);
  if (id.empty() && presence == Presence::Optional) {
    return id;
  }
  // The size test must come first: it guards id[0], and without it a lone "r" would pass, because
  // all_of is true for an empty range. So "r12" is accepted, while "r", "x1" and "r1a" are
  // refused. Only the shape is tested, not whether such a row exists.
  const bool shaped =
      id.size() >= 2 && (id[0] == 'r' || id[0] == 'w') &&
      std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!shaped) {
    // An empty id that was required ends up here too, so it gets the same message as a badly
    // shaped one.
    throw std::invalid_argument("The row id must be a review row\u2019s id, like \u201cr1\u201d.");
  }
  return id;
}

// The rows to apply: a list of maps, each with its row id and the name the
// user settled on (absent or empty: the file keeps its name).
std::vector<ApplyRow> apply_rows(const nlohmann::json& value) {
  std::vector<ApplyRow> rows;
  // One bad row throws and the whole list is lost with it, so an apply never starts on just the
  // rows before the bad one.
  for (const auto& r : checked_list(value, "The rows", MAX_ROW_ENTRIES)) {
    const nlohmann::json& row = checked_map(r, "Every row");
    ApplyRow checked;
    checked.id = checked_row_id(member(row, "id"), Presence::Required);
    checked.name = checked_text(member(row, "name"), "Every row\u2019s name", MAX_NAME_CHARS);
    rows.push_back(std::move(checked));
  }
  return rows;
}

// The file's own date the examples show when the model reads none.
constexpr const char* EXAMPLE_DATE = "2024-03-15";

// The error_code overload keeps a missing or unreachable path from throwing; such a path simply
// counts as no directory.
bool is_directory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

} // namespace

RenameApi::RenameApi(BridgeContext context, PagePushFn push, RenamedFn renamed)
    : ctx_(std::move(context)), push_(std::move(push)), renamed_(std::move(renamed)),
      profiles_(naming::get_profiles()) {}

// The entries that call the bridge's methods capture this, so the table must not be used after the
// bridge is gone. The path and folder helpers capture nothing and are copied into the entries, so
// they outlast this function.
std::vector<std::pair<std::string, Operation>> RenameApi::operations() {
  using J = const nlohmann::json&;
  // Every argument is checked before the operation runs, so a refused call
  // changes nothing.
  auto path = [](J a, std::size_t n) {
    return checked_text(arg(a, n), "The path", MAX_PATH_CHARS);
  };
  auto folder = [](J a, std::size_t n) {
    return checked_text(arg(a, n), "The folder", MAX_PATH_CHARS);
  };
  return {
      {"bootstrap", [this](J) { return bootstrap(); }},
      {"choose_folder", [this, folder](J a) { return Json(choose_folder(folder(a, 0))); }},
      {"delete_preset",
       [this](J a) {
         return delete_preset(checked_text(arg(a, 0), "The preset name", MAX_NAME_CHARS));
       }},
      {"example",
       [this](J a) {
         // Only reads: a profile that does not exist gives an empty example.
         const std::string profile = checked_text(arg(a, 0), "The profile", MAX_NAME_CHARS);
         return Json(example(
             profile, checked_choice(arg(a, 1), "The name format", name_format_values(), ""),
             checked_choice(arg(a, 2), "The date mode", choice_values(DATE_MODE_CHOICES), "none")));
       }},
      {"folder_state", [this, folder](J a) { return folder_state(folder(a, 0)); }},
      {"output_options", [this](J) { return output_options(); }},
      {"save_defaults", [this](J a) { return save_defaults(naming_choices(arg(a, 0))); }},
      {"save_preset", [this](J a) { return save_preset(preset_record(arg(a, 0))); }},
      {"set_organize_base", [this, folder](J a) { return set_organize_base(folder(a, 0)); }},
      {"analyze",
       [this, folder](J a) {
         // Checked into a local first because C++ leaves the order of call arguments open. With
         // both arguments bad, the folder's refusal is the one the page gets. Other entries with
         // several arguments use locals in the same way.
         const std::string f = folder(a, 0);
         return analyze(f, analysis_request(arg(a, 1)));
       }},
      {"analyze_one",
       [this, path](J a) {
         const std::string p = path(a, 0);
         return analyze_one(p, analysis_request(arg(a, 1)));
       }},
      {"preview_one",
       [this, folder](J a) {
         const std::string f = folder(a, 0);
         return preview_one(f, analysis_request(arg(a, 1)));
       }},
      {"stop_analyze", [this](J) { return stop_analyze(); }},
      {"remember_choices",
       [this](J a) {
         // The page's naming choices as they are now: the next start begins
         // from them, and the saved defaults stay.
         ctx_.run_options->set(
             std::make_shared<const engine::RunOptions>(analysis_request(arg(a, 0)).options));
         return Json{{"ok", true}};
       }},
      {"regenerate",
       [this](J a) { return regenerate(checked_row_id(arg(a, 0), Presence::Required)); }},
      {"apply",
       [this](J a) {
         std::vector<ApplyRow> rows = apply_rows(arg(a, 0));
         const std::string profile =
             checked_choice(arg(a, 1), "The profile", profile_choices(), "");
         // The destination may be a prefix followed by a path, so the limit is widened by the
         // length of "organize:", which is 9. A path of exactly MAX_PATH_CHARS still fits behind
         // it.
         return apply(rows, profile,
                      checked_text(arg(a, 2), "The destination",
                                   MAX_PATH_CHARS + std::strlen(ORGANIZE_PREFIX)));
       }},
      {"confirm",
       [this](J a) {
         const std::string title = checked_text(arg(a, 0), "The title", MAX_NAME_CHARS);
         return Json(confirm(title, checked_text(arg(a, 1), "The message", MAX_MESSAGE_CHARS)));
       }},
      {"undo", [this](J) { return undo(); }},
      {"trash",
       [this, path](J a) {
         const std::string p = path(a, 0);
         return trash(p, checked_row_id(arg(a, 1), Presence::Optional));
       }},
      {"exclude", [this](J a) { return exclude(checked_row_id(arg(a, 0), Presence::Required)); }},
      {"include", [this](J a) { return include(checked_row_id(arg(a, 0), Presence::Required)); }},
      {"find_duplicates", [this](J) { return find_duplicates(); }},
      {"thumb",
       [this, path](J a) {
         // The never_analyse list is read from a new snapshot on each call, so a change to the
         // settings counts from the next thumbnail on.
         return thumb_answer(path(a, 0), ctx_.settings->snapshot()->never_analyse);
       }},
      {"quick_look",
       [this, path](J a) {
         return quick_look(*ctx_.host, path(a, 0), ctx_.settings->snapshot()->never_analyse);
       }},
  };
}

std::vector<std::string> RenameApi::naming_values(const std::string& field) const {
  if (field == "default_profile") {
    return profile_choices();
  }
  if (field == "name_format") {
    return name_format_values();
  }
  if (field == "date_mode") {
    return choice_values(DATE_MODE_CHOICES);
  }
  if (field == "date_source") {
    return choice_values(DATE_SOURCE_CHOICES);
  }
  // Any other name lands here, not just "filename_language". A new naming field needs its own
  // branch above, or its values would be checked against the languages.
  return choice_values(LANGUAGE_CHOICES);
}

std::map<std::string, std::string> RenameApi::naming_choices(const nlohmann::json& opts) const {
  const nlohmann::json& map = checked_map(opts, "The naming choices");
  std::map<std::string, std::string> out;
  // Walks the known fields rather than the map's keys, so unknown keys are ignored. A field the
  // page left out stays out of the result, which is how save_defaults tells "not given" from a
  // value: a map with only "date_mode" gives one entry.
  for (const auto& [field, label] : NAMING_LABELS) {
    if (map.contains(field)) {
      out[field] = checked_choice(map.at(field), label, naming_values(field), "");
    }
  }
  return out;
}

// Unlike naming_choices, this fills every key, whether the page sent it or not: the name, the five
// naming fields and the instruction, seven entries in all.
std::map<std::string, std::string> RenameApi::preset_record(const nlohmann::json& payload) const {
  const nlohmann::json& map = checked_map(payload, "The preset");
  std::map<std::string, std::string> out;
  out["name"] = checked_text(member(map, "name"), "The preset name", MAX_NAME_CHARS);
  for (const auto& [field, label] : NAMING_LABELS) {
    out[field] = checked_choice(member(map, field), label, naming_values(field), "");
  }
  out["instruction"] = checked_text(member(map, "instruction"), "The instruction", MAX_QUERY_CHARS);
  return out;
}

Json RenameApi::saved_naming() const {
  // The saved defaults until a run is started; the run's choices after it.
  return ctx_.run_options->get()->naming_fields();
}

Json RenameApi::presets() const {
  Json out = Json::array();
  // The snapshot is kept in a local because stored refers into it and must stay valid until the
  // loop ends.
  const config::SettingsSnapshot s = ctx_.settings->snapshot();
  const auto& stored = s->naming_presets;
  if (!stored.is_array()) {
    return out;
  }
  // Entries that are not objects or have no name are passed over, so one odd record does not hide
  // the other presets. Only the known keys are copied into the answer.
  for (const auto& p : stored) {
    if (!p.is_object() || text_member(p, "name").empty()) {
      continue;
    }
    Json record;
    record["name"] = text_member(p, "name");
    for (const char* key : PRESET_KEYS) {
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
  // A remembered folder that is no longer a directory is sent as empty text, and folder_state then
  // answers with "ok" false and a reuse count of 0.
  const std::string folder = is_directory(s.last_folder) ? s.last_folder : std::string();
  out["folder"] = folder;
  out["folderState"] = folder_state(folder);
  Json profiles = Json::array();
  // "auto" is not looked up in profiles_, so its entry is written by hand, ahead of the real
  // profiles.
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
  // Held once, so the saved fields and the example describe the same choices even if the run
  // options are replaced meanwhile.
  const engine::SharedRunOptions current = ctx_.run_options->get();
  out["saved"] = current->naming_fields();
  out["example"] = example(current->profile, current->name_format, current->date_mode);
  out["undoable"] = ctx_.history->has_undoable();
  out["output"] = output_options();
  out["presets"] = presets();
  return out;
}

// An empty start opens the picker at the home folder. An empty answer means no folder was picked.
std::string RenameApi::choose_folder(const std::string& start) {
  auto chosen = ctx_.host->pick_folder(start.empty() ? config::home_dir().string() : start);
  return chosen.value_or("");
}

Json RenameApi::folder_state(const std::string& text) {
  const std::string trimmed = util::trim(text);
  const std::string expanded = config::expand_home(trimmed);
  const bool ok = !trimmed.empty() && is_directory(expanded);
  // The history is asked only about a real directory, and with the expanded path, not the text as
  // typed.
  const std::int64_t reuse = ok ? ctx_.history->cached_analysis_count(expanded) : 0;
  Json out;
  out["ok"] = ok;
  out["name"] = ok ? util::last_component(expanded) : std::string();
  out["reuseCount"] = reuse;
  // A count of 1 gives "(1 file)", 3 gives "(3 files)", and 0 leaves the bracket out.
  out["reuseLabel"] = reuse > 0 ? "Reuse previous analysis (" + std::to_string(reuse) + " file" +
                                      (reuse == 1 ? "" : "s") + ")"
                                : std::string("Reuse previous analysis");
  return out;
}

// Runs the profile's own example reply through the naming steps, so no model is needed. An unknown
// profile, or one without an example reply, gives empty text.
std::string RenameApi::example(const std::string& profile, const std::string& format,
                               const std::string& date_mode) {
  // Built as a run builds a name: a date the model read leaves the body and
  // is the stamp; without one, the stamp shows a file's own date.
  auto sample = [&](const std::string& name) -> std::string {
    const naming::Profile* p = naming::find_profile(profiles_, name);
    if (!p || p->example().empty()) {
      return {};
    }
    const std::int64_t configured = ctx_.settings->snapshot()->max_filename_len;
    // The sign is tested before the cast, since a negative limit would turn into a huge unsigned
    // one. Zero and negative settings both mean 120 here.
    const auto max_len = configured > 0 ? static_cast<std::size_t>(configured) : 120;
    naming::Fields fields = p->parse_reply(p->example());
    // Must come before build_base_name: it takes the date out of the fields, which would otherwise
    // show up in the body as well as in the stamp.
    const std::string read = naming::take_read_date(fields, *p, date_mode);
    const std::string base =
        naming::apply_format(naming::build_base_name(fields, *p, max_len), format);
    return naming::add_date_stamp(base, format, 0, date_mode, read.empty() ? EXAMPLE_DATE : read);
  };
  // "auto" has no single style, so the "document" profile stands in for the sample. If that gives
  // nothing, the sentence is shown without its "e.g." part.
  if (profile == "auto") {
    const std::string s = sample("document");
    return "Picks Filing / Product / Descriptive per file" +
           (s.empty() ? "" : "  \u00b7  e.g. " + s);
  }
  const std::string s = sample(profile);
  return s.empty() ? std::string() : "e.g. " + s;
}

// Fields not given are filled from the page's current choices, not from the old defaults. If the
// page now uses another name format than the saved one and only the date mode is given, the
// current format is saved along with it.
Json RenameApi::save_defaults(const std::map<std::string, std::string>& choices) {
  // All five fields are saved: those not given as the page's choices stand.
  const Json standing = saved_naming();
  const config::SettingsSnapshot saved = ctx_.settings->update_and_save(
      [&](config::Settings& s) {
        for (const char* field : NAMING_FIELDS) {
          const auto given = choices.find(field);
          // at() throws if the current choices lack a field, so naming_fields must supply every
          // name in NAMING_FIELDS.
          s.set(field,
                given != choices.end() ? given->second : standing.at(field).get<std::string>());
        }
      },
      {std::begin(NAMING_FIELDS), std::end(NAMING_FIELDS)});
  // The choices saved are the page's choices now: a run's instruction stays.
  ctx_.run_options->update([&saved](engine::RunOptions& run) {
    engine::RunOptions now = engine::RunOptions::saved_defaults(*saved);
    // saved_defaults builds new options from the settings, so the instruction has to be carried
    // over before run is overwritten on the next line. That overwrite is also why it can be moved
    // rather than copied.
    now.instruction = std::move(run.instruction);
    run = std::move(now);
  });
  Json out;
  out["ok"] = true;
  out["saved"] = saved_naming();
  out["message"] = "Saved \u2014 new sessions will start with these naming choices";
  return out;
}

Json RenameApi::save_preset(const std::map<std::string, std::string>& preset) {
  auto text = [&preset](const char* key) {
    auto it = preset.find(key);
    return it == preset.end() ? std::string() : it->second;
  };
  // Trimmed before the test, so a name of spaces alone is refused, and nothing is written.
  const std::string name = util::trim(text("name"));
  if (name.empty()) {
    Json out;
    out["ok"] = false;
    out["message"] = "Give the preset a name first.";
    return out;
  }
  nlohmann::json record = {{"name", name}};
  for (const char* key : PRESET_KEYS) {
    record[key] = text(key);
  }
  ctx_.settings->update_and_save(
      [&](config::Settings& s) {
        // The new list is built inside the update, from the settings being changed, rather than
        // from a snapshot taken earlier that might lack another change.
        s.naming_presets =
            records_with(s.naming_presets, config::RecordList(record), RecordPlace::Last);
      },
      {"naming_presets"});
  Json out;
  out["ok"] = true;
  out["presets"] = presets();
  out["message"] = "Saved preset \u201c" + name + "\u201d.";
  return out;
}

Json RenameApi::delete_preset(const std::string& name) {
  ctx_.settings->update_and_save(
      [&](config::Settings& s) {
        // Trimmed as save_preset trims, so " Trip " finds the preset stored as "Trip". The answer
        // is "ok" whether or not the list held that name.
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
  Json folders = Json::array();
  for (const auto& path : s.output_folders) {
    // The full path identifies the folder and its last component is for display: "/data/Scans" is
    // shown as "Scans".
    folders.push_back({{"path", path}, {"name", util::last_component(path)}});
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
  out["ok"] = true;
  // Answered from the saved settings rather than the argument, so the page gets the trimmed text
  // that was stored.
  out["organizeBase"] = saved->organize_base;
  return out;
}

} // namespace quillet::shell
