/*
 * Holds one shared, immutable record of run options, chosen_, and mirrors its naming fields in a
 * file. The constructor fills it from that file if it can be read; set and update swap in a new
 * record under lock_ and then call keep to write it. While chosen_ is null, get builds a record
 * from the settings at each call.
 */
#include "shell/services/current_run_options.h"

#include "core/config/app_dir.h"
#include "core/util/fs_ops.h"
#include "core/util/json_text.h"
#include "core/util/log.h"
#include "shell/page/text_helpers.h"

namespace quillet::shell {

namespace {

std::filesystem::path last_choices_path() {
  return config::app_dir() / "last_choices.json";
}

} // namespace

// Call it without lock_ held, since it takes that lock itself. lock_ covers only the pointer copy,
// so get does not wait for the disk.
void CurrentRunOptions::keep() {
  // The choices current when the write begins are written, so that of two
  // changes at once the later is the one kept.
  std::lock_guard write(keep_lock_);
  engine::SharedRunOptions now;
  {
    std::lock_guard lock(lock_);
    now = chosen_;
  }
  if (!now) {
    return;
  }
  try {
    util::write_file_atomic(last_choices_path(), util::dump_json(now->naming_fields()));
  } catch (const std::exception& e) {
    util::logger("choices")->warn("the naming choices could not be kept: {}", e.what());
  }
}

CurrentRunOptions::CurrentRunOptions(std::shared_ptr<config::SettingsStore> settings)
    : settings_(std::move(settings)) {
  nlohmann::json kept;
  try {
    kept = util::read_json_file(last_choices_path(), util::JsonLimits{64u << 10});
  } catch (const std::exception&) {
    return; // none kept yet, or unreadable: the saved defaults stand
  }
  if (!kept.is_object()) {
    return;
  }
  // Starting from the saved defaults lets a missing, empty or non-string key keep its saved value:
  // with only default_profile "filing" kept, the other fields stay as saved.
  engine::RunOptions run = engine::RunOptions::saved_defaults(*settings_->snapshot());
  const auto take = [&kept](const char* key, std::string& into) {
    if (kept.contains(key) && kept[key].is_string() && !kept[key].get<std::string>().empty()) {
      into = kept[key].get<std::string>();
    }
  };
  take("default_profile", run.profile);
  take("name_format", run.name_format);
  take("date_mode", run.date_mode);
  take("date_source", run.date_source);
  take("filename_language", run.language);
  run.instruction = language_directive(run.language);
  chosen_ = std::make_shared<const engine::RunOptions>(std::move(run));
}

engine::SharedRunOptions CurrentRunOptions::get() const {
  {
    std::lock_guard lock(lock_);
    if (chosen_) {
      return chosen_;
    }
  }
  return std::make_shared<const engine::RunOptions>(
      engine::RunOptions::saved_defaults(*settings_->snapshot()));
}

void CurrentRunOptions::set(engine::SharedRunOptions choices) {
  {
    std::lock_guard lock(lock_);
    chosen_ = std::move(choices);
  }
  keep();
}

void CurrentRunOptions::update(const std::function<void(engine::RunOptions&)>& change) {
  {
    std::lock_guard lock(lock_);
    if (!chosen_) {
      return;
    }
    // The edit goes to a copy, so records already handed out by get stay as they were. The lock
    // spans copy and swap, so a concurrent set is not overwritten by an edit of older choices.
    auto changed = std::make_shared<engine::RunOptions>(*chosen_);
    change(*changed);
    chosen_ = std::move(changed);
  }
  keep();
}

} // namespace quillet::shell
