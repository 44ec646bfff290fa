#pragma once
// RunOptions: the choices one plan is made with — the profile, how names are
// formatted and dated, and what the instruction pass is asked — as opposed to
// the settings, which say how files are read and the model is asked.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config/settings.h"

namespace quillet::engine {

// The profile choice that routes each file to a profile of its own.
inline constexpr const char* AUTO_PROFILE = "auto";

// A plain value: copies are independent. Shared between threads only as
// SharedRunOptions, which nobody changes once it is shared.
struct RunOptions {
  // AUTO_PROFILE, or a profile's name; a name no profile has is routed too.
  std::string profile = AUTO_PROFILE;
  std::string name_format = "pascal_snake";
  std::string date_mode = "none";
  std::string date_source = "modified";
  // The language names are wanted in, as chosen; whoever starts the run
  // words it into `instruction`.
  std::string language = "en";
  // What the instruction pass is asked, as the run's starter composed it
  // (the language's directive and the user's own words); empty for none.
  // Part of the analysis cache's signature.
  std::string instruction;

  // The saved naming defaults of `settings`, with no instruction: a saved
  // language is worded into an instruction only when a run is started.
  static RunOptions saved_defaults(const config::Settings& settings);
  // The naming choices under the names of their settings, as
  // saved_defaults reads them.
  nlohmann::ordered_json naming_fields() const;
};

using SharedRunOptions = std::shared_ptr<const RunOptions>;

} // namespace quillet::engine
