#pragma once
// CurrentChoices: the Rename page's current run choices, which the watch
// service and Search's reading of new files name files with too. Kept apart
// from the settings: nothing here is ever saved.

#include <functional>
#include <memory>
#include <mutex>

#include "core/config/settings_store.h"
#include "core/engine/run_options.h"

namespace quillet::shell {

class CurrentChoices {
public:
  explicit CurrentChoices(std::shared_ptr<config::SettingsStore> settings);

  // The choices in force: those of the last run the page started, else the
  // saved naming defaults of the live settings as they are now. The value
  // returned never changes. Thread-safe.
  engine::SharedRunOptions get() const;

  // Makes `choices` the current ones, replacing the previous as a whole.
  // Thread-safe.
  void set(engine::SharedRunOptions choices);

  // Changes the choices a run made current, as one step: `change` edits a
  // copy, which then replaces them. Before any run it does nothing: the
  // saved defaults are current then and follow the settings. `change` must
  // not call back into this object. Thread-safe.
  void update(const std::function<void(engine::RunOptions&)>& change);

private:
  std::shared_ptr<config::SettingsStore> settings_;
  mutable std::mutex lock_;         // guards chosen_ (the pointer, not the record)
  engine::SharedRunOptions chosen_; // null until a run sets them
};

} // namespace quillet::shell
