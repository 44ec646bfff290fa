/*
 * Copies the naming choices out of the settings one by one; a field not assigned here keeps its
 * in-class default.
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

} // namespace quillet::engine
