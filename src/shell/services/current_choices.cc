/*
 * Hands out one shared options record: the one last set, or, until then, a fresh one built from
 * the settings on each call.
 */
#include "shell/services/current_choices.h"

namespace quillet::shell {

CurrentChoices::CurrentChoices(std::shared_ptr<config::SettingsStore> settings)
    : settings_(std::move(settings)) {}

engine::SharedRunOptions CurrentChoices::get() const {
  {
    std::lock_guard lock(lock_);
    if (chosen_) {
      return chosen_;
    }
  }
  return std::make_shared<const engine::RunOptions>(
      engine::RunOptions::saved_defaults(*settings_->snapshot()));
}

void CurrentChoices::set(engine::SharedRunOptions choices) {
  std::lock_guard lock(lock_);
  chosen_ = std::move(choices);
}

void CurrentChoices::update(const std::function<void(engine::RunOptions&)>& change) {
  std::lock_guard lock(lock_);
  if (!chosen_) {
    return;
  }
  // Readers may still hold the old record, so it is copied and the pointer swapped.
  auto changed = std::make_shared<engine::RunOptions>(*chosen_);
  change(*changed);
  chosen_ = std::move(changed);
}

} // namespace quillet::shell
