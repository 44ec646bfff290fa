#pragma once
// SettingsStore: the one owner of the live settings of a process. Readers
// take an immutable snapshot; writers change a copy and publish it. Saves are
// serialised inside the process by one lock and across processes by an
// advisory lock on a file next to config.json.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config/settings.h"
#include "core/util/unique_fd.h"

namespace quillet::config {

using SettingsSnapshot = std::shared_ptr<const Settings>;

class SettingsStore {
public:
  // A store over `initial`, saving to `path` (config.json when absent).
  explicit SettingsStore(Settings initial = {},
                         std::optional<std::filesystem::path> path = std::nullopt);
  // Loads config.json (or `path`) as Settings::load does. Never fails.
  static std::shared_ptr<SettingsStore>
  load(const std::optional<std::filesystem::path>& path = std::nullopt);

  // The live settings as they stand now; the copy never changes afterwards.
  // Thread-safe and cheap.
  SettingsSnapshot snapshot() const;

  // Changes the live settings in memory: `change` edits a private copy under
  // the store's lock, then the copy is published. Returns the new snapshot.
  // `change` must not call back into the store. Thread-safe.
  SettingsSnapshot update(const std::function<void(Settings&)>& change);

  // Applies `change` and persists the named fields, as one step: no other
  // save of this process or of another process holding the file lock can
  // come in between. Throws what Settings::save_fields throws (the change
  // stays applied in memory).
  SettingsSnapshot update_and_save(const std::function<void(Settings&)>& change,
                                   const std::vector<std::string>& fields);

  // Writes every field. Throws util::OsError.
  void save();

  // The settings file this store saves to.
  std::filesystem::path path() const;

private:
  std::optional<std::filesystem::path> path_;
  mutable std::mutex live_lock_; // guards live_ (the pointer, not the record)
  SettingsSnapshot live_;
  std::mutex save_lock_; // serialises saves and edits of live_ that are saved with them
};

// An exclusive advisory lock (flock) on `lock_path`, created 0600 when
// missing, held for the object's life. Throws util::OsError.
class FileLock {
public:
  explicit FileLock(const std::filesystem::path& lock_path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

private:
  util::UniqueFd fd_;
};

// The lock file that guards config.json at `config`: "config.json.lock".
std::filesystem::path settings_lock_path(const std::filesystem::path& config);

} // namespace quillet::config
