#pragma once
// FolderWatcher: notices files that appear in a set of folders by polling,
// waits until each has stopped changing, and hands the settled ones to a
// callback in batches. Drivable without threads through scan_once and a
// replaceable clock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/util/owned_thread.h"

namespace quillet::watch {

inline constexpr double DEFAULT_POLL_S = 5.0;
inline constexpr double DEFAULT_SETTLE_S = 4.0;
inline constexpr std::int64_t MIN_BYTES = 1;

// True for names that must never reach the model: system clutter, hidden
// files, Office lock files, partial downloads and temporary files.
bool is_ignorable(const std::string& name);

struct WatcherOptions {
  bool recursive = false;
  double poll_interval = DEFAULT_POLL_S;
  double settle_seconds = DEFAULT_SETTLE_S;
  std::function<bool(const std::string&)> is_known;
  std::function<void()> on_idle_tick;
  std::function<double()> now; // seconds; wall clock when absent
};

class FolderWatcher {
public:
  FolderWatcher(std::vector<std::string> folders,
                std::function<void(const std::vector<std::string>&)> on_files,
                WatcherOptions options = {});
  ~FolderWatcher();

  // Paths that settled since the previous scan, in listing order.
  std::vector<std::string> scan_once();
  // Never report these paths again. Thread-safe.
  void mark_handled(const std::vector<std::string>& paths);
  // Allow a path to be reported again.
  void forget(const std::string& path);
  // Marks every file listed now as handled; returns how many.
  int prime();
  // Polls on a background thread "folder-watcher"; nothing when running.
  void start();
  // Stops polling, waiting up to `timeout` seconds for the thread; a batch
  // still in hand after that finishes on its own and the destructor waits
  // for it. Thread-safe with respect to the polling thread.
  void stop(double timeout = 5.0);
  // True once stop() was called: batch handlers end early when it is.
  bool should_stop();

  const std::vector<std::string>& folders() const { return folders_; }

private:
  struct Sighting {
    std::int64_t size;
    std::int64_t mtime_ns;
    double first_seen;
  };
  std::vector<std::string> list_candidates() const;
  bool is_handled(const std::string& path);
  void loop();

  std::vector<std::string> folders_;
  std::function<void(const std::vector<std::string>&)> on_files_;
  WatcherOptions options_;
  std::map<std::string, Sighting> sightings_; // scan and forget only (polling thread)
  std::mutex handled_lock_;                   // guards handled_
  std::set<std::string> handled_;
  std::mutex stop_lock_; // guards stopping_ for the timed waits
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  bool loop_done_ = false; // the polling thread has returned
  std::atomic<bool> running_{false};
  util::OwnedThread thread_;
};

} // namespace quillet::watch
