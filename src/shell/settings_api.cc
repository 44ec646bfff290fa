/*
 * Answers the Settings page's calls with JSON records. operations() ties each name the page can
 * call to a lambda that unpacks the arguments and forwards to one method. Methods that read
 * settings work from a snapshot, while the ones that change a setting go through update_and_save
 * together with the name of the field they touch. bootstrap() gathers values, hint texts and lists
 * into one record, and both it and onboarding_state() take their model entry from model_status().
 */
#include "shell/settings_api.h"

#include <cstdio>

#include "config/version.h"
#include "naming/correction_store.h"
#include "naming/rename_rules.h"
#include "server/model_registry.h"
#include "shell/platform_words.h"
#include "shell/tokens.h"
#include "update/update_check.h"
#include "util/log.h"
#include "util/unicode.h"

namespace quillet::shell {

namespace {

// Starting from Json::array() means that no rules gives the page an empty list, not null. The
// store is a temporary that may be gone before the loop body runs, so list_rules() has to return
// its rules by value.
Json corrections_json() {
  Json out = Json::array();
  for (const auto& r : naming::CorrectionStore().list_rules()) {
    out.push_back({{"from", r.from}, {"to", r.to}, {"count", r.count}, {"active", r.active}});
  }
  return out;
}

} // namespace

SettingsApi::SettingsApi(BridgeContext context, PagePushFn push, std::function<void()> on_saved)
    : ctx_(std::move(context)), push_(std::move(push)), on_saved_(std::move(on_saved)) {}

// The lambdas capture this, so the SettingsApi object must outlive the list it returns. The update
// check is forced by a JSON true alone: 1 or "true" compare unequal to true and leave the throttle
// in place.
std::vector<std::pair<std::string, Operation>> SettingsApi::operations() {
  return {
      {"bootstrap", [this](const nlohmann::json&) { return bootstrap(); }},
      {"check_update", [this](const nlohmann::json& a) { return check_update(arg(a, 0) == true); }},
      {"finish_onboarding", [this](const nlohmann::json&) { return finish_onboarding(); }},
      {"model_status", [this](const nlohmann::json&) { return model_status(); }},
      {"onboarding_state", [this](const nlohmann::json&) { return onboarding_state(); }},
      {"open_external", [this](const nlohmann::json& a) { return open_external(arg_text(a, 0)); }},
      {"set_compact",
       [this](const nlohmann::json& a) {
         const auto& v = arg(a, 0);
         // A boolean is taken as it is, and other types follow a truthiness rule: null, 0, 0.0 and
         // the empty string mean off, the rest means on. So 1 turns compact on, and so does the
         // text "false".
         return set_compact(v.is_boolean() ? v.get<bool>() : !v.is_null() && v != 0 && v != "");
       }},
  };
}

Json SettingsApi::model_status() {
  const config::Settings s = *ctx_.settings->snapshot();
  const server::ModelSpec& spec = server::default_spec();
  Json out;
  // A custom model path takes precedence over the default model, so no download is offered even if
  // the default one is absent. A path of blanks counts as unset.
  if (!util::trim(s.model_gguf).empty()) {
    out["text"] = "Using a custom model (see Advanced).";
    out["canDownload"] = false;
  } else if (server::is_present(spec)) {
    out["text"] = "\u2713  " + spec.display_name + " installed.";
    out["canDownload"] = false;
  } else {
    char size[32];
    // Sizes are in decimal gigabytes with one decimal: 3,349,000,000 bytes reads "3.3". snprintf
    // cuts the text at the buffer's end instead of running past it.
    std::snprintf(size, sizeof size, "%.1f", static_cast<double>(spec.total_bytes()) / 1e9);
    out["text"] =
        "Not installed \u2014 " + spec.display_name + ", ~" + size + " GB one-time download.";
    out["canDownload"] = true;
  }
  return out;
}

Json SettingsApi::onboarding_state() {
  Json out;
  out["needed"] = !ctx_.settings->snapshot()->onboarded;
  out["model"] = model_status();
  out["appName"] = APP_NAME;
  return out;
}

Json SettingsApi::finish_onboarding() {
  // The lambda changes the live settings and the list names what goes to disk, so the two must
  // name the same field. If the save throws, the exception leaves this method and the page gets no
  // ok.
  ctx_.settings->update_and_save([](config::Settings& s) { s.onboarded = true; }, {"onboarded"});
  return {{"ok", true}};
}

Json SettingsApi::set_compact(bool on) {
  ctx_.settings->update_and_save([on](config::Settings& s) { s.compact_list = on; },
                                 {"compact_list"});
  Json out;
  out["ok"] = true;
  out["compact"] = on;
  return out;
}

Json SettingsApi::check_update(bool force) {
  // The check runs on a copy (it may wait on the network); only the time of
  // the check goes back into the live settings.
  config::Settings copy = *ctx_.settings->snapshot();
  // The check stands outside the try block, so an exception from it reaches the caller. The copy
  // is not const because the time of the check is read back from it afterwards.
  auto rel = update::check(copy, config::APP_VERSION, force);
  try {
    const double checked = copy.last_update_check;
    // Only the one number is carried over. Assigning the whole copy would undo settings the user
    // changed while the check was waiting.
    ctx_.settings->update_and_save(
        [checked](config::Settings& s) { s.last_update_check = checked; }, {"last_update_check"});
  } catch (const std::exception& e) {
    // A failed save costs no more than the remembered time, so it is logged and the result of the
    // check still goes to the page.
    util::logger("webui.settings_api")->warn("could not save last_update_check: {}", e.what());
  }
  Json out;
  out["ok"] = true;
  out["current"] = config::APP_VERSION;
  // The key is present either way: null tells the page that there is no update to show.
  out["update"] = rel ? rel->as_dict() : Json();
  return out;
}

Json SettingsApi::open_external(const std::string& url) {
  // The trimmed text is both what gets tested and what gets opened, so leading blanks can't make
  // the two differ.
  const std::string link = util::trim(url);
  Json out;
  if (link.rfind("https://", 0) != 0) {
    util::logger("webui.settings_api")
        ->warn("refused to open non-https URL: {}", util::take(link, 80));
    out["ok"] = false;
    out["message"] = "Only https links can be opened.";
    return out;
  }
  ctx_.host->open_uri(link);
  // Here ok means that the link was handed to the host, not that a browser showed it.
  out["ok"] = true;
  return out;
}

Json SettingsApi::bootstrap() {
  // One copy serves every s value below, so they belong to the same moment. model_status() takes a
  // snapshot of its own.
  const config::Settings s = *ctx_.settings->snapshot();
  const std::string app = APP_NAME;
  Json quality = Json::array();
  // Each row holds value, label and tip in that order. The value is what currentQuality is
  // expected to equal, so changing one here would orphan settings already saved with it.
  const char* const rows[][3] = {
      {"fast", "Fast", "Quickest analysis \u2014 fine for photos and screenshots"},
      {"balanced", "Balanced  (recommended)", "Fast on images, full detail kept for documents"},
      {"best", "Best", "Maximum detail \u2014 for dense scans and fine print"}};
  for (const auto& r : rows) {
    quality.push_back({{"value", r[0]}, {"label", r[1]}, {"tip", r[2]}});
  }
  Json rules = Json::array();
  // The rules come from a file a user can edit, so their shape is checked: anything but an array
  // gives an empty list, and entries that are not objects are left out. With [{"a": 1}, 3] the
  // page gets one rule.
  if (s.name_rules.is_array()) {
    for (const auto& r : s.name_rules) {
      if (r.is_object()) {
        // Going through text rebuilds the rule as a Json value, whatever JSON type the settings
        // use, with its keys in the order dump() writes them.
        rules.push_back(Json::parse(r.dump()));
      }
    }
  }
  Json out;
  out["appName"] = app;
  out["intro"] = app + " " + platform_words::SETTINGS_INTRO_LOCAL;
  out["quality"] = quality;
  out["currentQuality"] = s.quality;
  out["qualityHint"] =
      "Faster is fine for everyday photos; Best keeps full detail for dense scans and fine print.";
  out["model"] = model_status();
  out["baseUrl"] = s.base_url;
  out["modelName"] = s.model;
  out["watched"] = s.watched_folders;
  out["outputFolders"] = s.output_folders;
  out["defaultOutput"] = s.default_output_folder;
  out["outputHint"] =
      "Mark folders here to use as rename destinations. On the Rename page you can send approved "
      "files to one of them (or leave \u201cRename in place\u201d). The chosen default is "
      "pre-selected; nothing is moved until you approve a rename.";
  out["watchHint"] =
      "New files added to these folders are analyzed automatically and appear in the Rename list "
      "for review. " +
      app +
      " never renames anything on its own. The AI model loads only when a "
      "file arrives and unloads once things go quiet, so watching costs no memory while you're not "
      "using it.";
  out["useEmbeddings"] = s.use_embeddings;
  out["embedModel"] = s.embed_model;
  out["embedHint"] =
      "Ranks Search results with a small local embedding model instead of asking the vision model "
      "to judge each file \u2014 much faster on large folders. It does NOT download anything: it "
      "uses a model served by Ollama on this computer, so you install it once with the command "
      "below. Files are still read on-device; nothing leaves this computer.";
  // Built from the current setting, so the command shown matches the model that will be asked for.
  out["embedInstall"] = "ollama pull " + s.embed_model;
  out["indexImageAttributes"] = s.index_image_attributes;
  out["imageAttrHint"] =
      "Experimental: when analyzing an image, also note who/what is in it (people present, "
      "indoor/outdoor, key objects) so meaning searches like \u201cphotos without people\u201d "
      "work. Slower \u2014 it adds one extra look per image \u2014 and still fully on-device.";
  out["learnCorrections"] = s.learn_corrections;
  out["learnHint"] =
      "When you edit a proposed name before renaming, " + app +
      " remembers recurring fixes (e.g. you always change \u201cacme\u201d to \u201cACME "
      "Corp\u201d) and applies them next time. Fully on-device, and every auto-fix is shown and "
      "still editable. Clear the memory any time.";
  // Learned corrections live in their own store and are read afresh here; they are not part of the
  // settings snapshot.
  out["corrections"] = corrections_json();
  out["nameRules"] = rules;
  out["ruleActions"] = naming::ACTIONS;
  out["ruleHint"] =
      "Standing rules applied automatically after the AI names each file, in order \u2014 e.g. if "
      "the name contains \u201cwalmart\u201d, prepend \u201cGROCERY-\u201d. Leave "
      "\u201ccontains\u201d blank to apply a rule to every file. Every change is shown on the "
      "review card and stays editable.";
  return out;
}

} // namespace quillet::shell
