#pragma once
// The configuration poll: while the app runs it keeps the heartbeat file
// app.alive fresh, takes up folder lists that outside programs wrote into
// config.json, and acts on the rename requests they leave in inbox.json (the
// file-manager actions and quillet-cli write both). Also the inbox's
// writer side, which quillet-cli uses.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/settings_store.h"
#include "core/util/owned_thread.h"

namespace quillet::shell {

// The inbox after a drain: three lines, no final line feed.
inline constexpr const char* EMPTY_INBOX = "{\n  \"requests\": []\n}";

// What tells a file's versions apart: its modification time (fractional
// seconds), and its inode and size, since every writer replaces the file
// through a rename and two writes can share one time-stamp tick. A missing
// file is all zeros.
struct FileStamp {
  double mtime = 0;
  ino_t inode = 0;
  off_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const std::filesystem::path& path);

// The lock that writers of inbox.json hold: "inbox.json.lock" beside it.
std::filesystem::path inbox_lock_path();

// Appends a request {"action", "path"} to inbox.json under the inbox lock,
// keeping the requests already there (an unreadable file counts as none).
// Throws util::OsError when the file cannot be written.
void append_inbox_request(const std::string& action, const std::string& path);

// Takes every request out of inbox.json at once and leaves the empty form
// behind, under the inbox lock: the file is renamed to a private name first,
// so a request appended meanwhile is neither lost nor taken twice. Returns
// the "requests" list (empty for a missing or malformed file) and sets
// `after` to the stamp of the empty form (left unchanged when it could not be
// written).
nlohmann::json take_inbox_requests(FileStamp& after);

// The folders to open for these requests: newest first, "rename" requests
// only, each path once (as written), existing directories only (after "~"
// expansion). Touches no file other than testing for directories.
std::vector<std::string> pending_rename_folders(const nlohmann::json& requests);

// The poll interval for a watch_poll_seconds value: never under one second.
double poll_interval(double watch_poll_seconds);

class ConfigPoll {
public:
  struct Hooks {
    std::function<void()> restart_watch;                        // the watched set changed on disk
    std::function<void(const std::string& folder)> open_folder; // as if dropped on the window
  };
  ConfigPoll(std::shared_ptr<config::SettingsStore> settings, Hooks hooks);
  // Runs stop().
  ~ConfigPoll();
  ConfigPoll(const ConfigPoll&) = delete;
  ConfigPoll& operator=(const ConfigPoll&) = delete;

  // Records the current state of config.json and inbox.json as the baseline,
  // writes a heartbeat and starts the "config-poll" thread. Once only.
  void start();
  // Stops the thread and waits for it; later starts do nothing. Harmless to
  // call again. Does not delete the heartbeat.
  void stop();

  // Takes the inbox and opens its folders. Drains run one at a time.
  // Thread-safe; never throws.
  void drain_inbox();
  // Copies the output folders and the default output folder from disk into
  // the live settings, and the watched folders too when they differ, then
  // restarts the watch. Returns true when it restarted the watch. Thread-safe.
  bool merge_folder_settings();
  // Writes the current time into app.alive; a failure is ignored.
  static void beat();

private:
  void loop(double interval);
  void drain_locked();

  std::shared_ptr<config::SettingsStore> settings_;
  Hooks hooks_;
  std::mutex stop_lock_; // guards stop_ and started_
  std::condition_variable stop_cv_;
  bool stop_ = false;
  bool started_ = false;
  util::OwnedThread thread_;
  FileStamp config_stamp_; // read and written by the poll thread only (after start)
  std::mutex drain_lock_;  // one drain at a time; guards inbox_stamp_
  FileStamp inbox_stamp_;
};

} // namespace quillet::shell
