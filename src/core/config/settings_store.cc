/*
 * Holds the live settings behind a shared pointer and writes them to disk under two locks. An
 * update copies the record, edits the copy and swaps the pointer, so snapshots already handed out
 * stay unchanged. Saves take save_lock_, then the file lock, and only briefly live_lock_; keep
 * that order to avoid deadlock.
 */
#include "core/config/settings_store.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/config/app_dir.h"
#include "core/util/fs_ops.h"

namespace quillet::config {

namespace fs = std::filesystem;

fs::path settings_lock_path(const fs::path& config) {
  return fs::path(config.string() + ".lock");
}

FileLock::FileLock(const fs::path& lock_path) {
  std::error_code ec;
  fs::create_directories(lock_path.parent_path(), ec);
  // O_CLOEXEC keeps the descriptor, and the lock with it, out of programs this process starts.
  fd_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd_) {
    throw util::OsError(errno, lock_path.string());
  }
  // flock blocks until the holder lets go; a signal may interrupt the wait, which is then resumed.
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      throw util::OsError(errno, lock_path.string());
    }
  }
}

FileLock::~FileLock() {
  ::flock(fd_.get(), LOCK_UN);
}

SettingsStore::SettingsStore(Settings initial, std::optional<fs::path> path)
    : path_(std::move(path)), live_(std::make_shared<const Settings>(std::move(initial))) {}

std::shared_ptr<SettingsStore> SettingsStore::load(const std::optional<fs::path>& path) {
  return std::make_shared<SettingsStore>(Settings::load(path), path);
}

SettingsSnapshot SettingsStore::snapshot() const {
  std::lock_guard lock(live_lock_);
  return live_;
}

SettingsSnapshot SettingsStore::update(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(live_lock_);
  auto next = std::make_shared<Settings>(*live_);
  // If `change` throws, the pointer has not been swapped and the live settings stay as they were.
  change(*next);
  live_ = std::move(next);
  return live_;
}

SettingsSnapshot SettingsStore::update_and_save(const std::function<void(Settings&)>& change,
                                                const std::vector<std::string>& fields) {
  std::lock_guard save(save_lock_);
  FileLock file(settings_lock_path(path()));
  // update releases live_lock_ before the disk write, so readers never wait for the file.
  SettingsSnapshot changed = update(change);
  // The snapshot holds exactly this change; a later in-memory update of
  // another field must not be written under this save's name.
  changed->save_fields(fields, path_);
  return changed;
}

void SettingsStore::save() {
  std::lock_guard save(save_lock_);
  FileLock file(settings_lock_path(path()));
  // The snapshot is taken after both locks, so a save that had to wait writes the newest state.
  snapshot()->save(path_);
}

fs::path SettingsStore::path() const {
  return path_ ? *path_ : config_path();
}

} // namespace quillet::config
