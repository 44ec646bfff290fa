#pragma once
// CurrentRunOptions: the Rename page's current run options, which the watch
// service and Search's reading of new files name files with too. Kept apart
// from the settings: the naming choices last made are kept in their own file
// (last_choices.json), so that the page starts from them at the next start,
// while the saved defaults stay as they were saved.

#include <functional>
#include <memory>
#include <mutex>

#include "core/config/settings_store.h"
#include "core/engine/run_options.h"

namespace quillet::shell {

class CurrentRunOptions {
public:
  // Starts from the naming choices last made, when a previous session kept
  // any; a missing or unreadable file leaves the saved defaults current.
  explicit CurrentRunOptions(std::shared_ptr<config::SettingsStore> settings);

  // The choices in force: those last made on the page (by a run or a change
  // of its naming choices), else the saved naming defaults of the live
  // settings as they are now. The value returned never changes. Thread-safe.
  engine::SharedRunOptions get() const;

  // Makes `choices` the current ones, replacing the previous as a whole, and
  // keeps their naming choices for the next start (a failed write is logged
  // and changes nothing else). Thread-safe.
  void set(engine::SharedRunOptions choices);

  // Changes the choices a run made current, as one step: `change` edits a
  // copy, which then replaces them. Before any run it does nothing: the
  // saved defaults are current then and follow the settings. `change` must
  // not call back into this object. Thread-safe.
  void update(const std::function<void(engine::RunOptions&)>& change);

private:
  // Writes the current naming choices to last_choices.json.
  void keep();

  std::shared_ptr<config::SettingsStore> settings_;
  std::mutex keep_lock_;            // serialises the writes of last_choices.json
  mutable std::mutex lock_;         // guards chosen_ (the pointer, not the record)
  engine::SharedRunOptions chosen_; // null until a run sets them
};

} // namespace quillet::shell
