/*
 * Copies the saved naming settings into a plan's choices and writes such choices out as JSON under
 * the settings' names; both functions have to cover the same five pairs.
 */
#include "core/engine/run_options.h"

namespace quillet::engine {

RunOptions RunOptions::saved_defaults(const config::Settings& settings) {
  RunOptions run;
  run.profile = settings.default_profile;
  run.name_format = settings.name_format;
  run.date_mode = settings.date_mode;
  run.date_source = settings.date_source;
  run.language = settings.filename_language;
  return run;
}

// ordered_json keeps the keys in the order written here.
nlohmann::ordered_json RunOptions::naming_fields() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["default_profile"] = profile;
  out["name_format"] = name_format;
  out["date_mode"] = date_mode;
  out["date_source"] = date_source;
  out["filename_language"] = language;
  return out;
}

} // namespace quillet::engine
