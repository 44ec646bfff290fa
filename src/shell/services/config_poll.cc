/*
 * Carries work from other processes into the running app through two files, config.json and
 * inbox.json. A writer appends a request under the inbox lock; the poll thread compares file
 * stamps once per interval and, on a difference, merges the folder lists or takes the whole inbox
 * and passes its folders to the open_folder hook. drain_inbox does the same take on the caller's
 * thread, so drain_lock_ covers both routes and the stamp they share. start sets the baseline
 * stamps before the thread exists, and stop ends the polling for good.
 */
#include "shell/services/config_poll.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/app_dir.h"
#include "core/util/fs_ops.h"
#include "core/util/json_text.h"
#include "core/util/log.h"

namespace quillet::shell {

namespace fs = std::filesystem;

namespace {

auto log() {
  return util::logger("config_poll");
}

// A name no other drain of any process uses.
fs::path private_inbox_name() {
  static std::atomic<unsigned> counter{0};
  return config::app_dir() /
         ("inbox.json.taken-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

// The inbox holds a few requests; anything far larger is not one.
constexpr std::size_t INBOX_MAX_BYTES = 1u << 20;

// The inbox file's text; "" when it is missing, unreadable, too large or not
// a regular file (a FIFO in its place must not stall the poll).
std::string inbox_text(const fs::path& path) {
  try {
    return util::read_json_file_text(path, INBOX_MAX_BYTES);
  } catch (const std::exception& e) {
    log()->debug("inbox unreadable: {}", e.what());
    return {};
  }
}

// Text that is empty, malformed or without a "requests" list gives an empty array, so callers can
// append to the result or walk it without checking.
nlohmann::json requests_of(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = util::parse_json_text(text, util::JsonLimits{INBOX_MAX_BYTES});
  } catch (const std::exception&) {
    return nlohmann::json::array();
  }
  if (!doc.is_object()) {
    return nlohmann::json::array();
  }
  auto it = doc.find("requests");
  if (it == doc.end() || !it->is_array()) {
    return nlohmann::json::array();
  }
  return *it;
}

} // namespace

// Near present-day epoch values a double steps by about 0.24 microseconds, so two close writes can
// round to the same mtime; inode and size must match as well before two stamps are equal.
FileStamp stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return {};
  }
  return {static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9,
          st.st_ino, st.st_size};
}

// A separate file carries the lock because the inbox itself is replaced by rename: a lock tied to
// the old file would not hold back a process that opens the new one.
fs::path inbox_lock_path() {
  return fs::path(config::inbox_path().string() + ".lock");
}

void append_inbox_request(const std::string& action, const std::string& path) {
  // Held from the read to the write; otherwise two writers could start from the same list and the
  // later write would drop the other's request.
  config::FileLock lock(inbox_lock_path());
  // A missing inbox starts empty.
  nlohmann::json requests = requests_of(inbox_text(config::inbox_path()));
  nlohmann::json request = nlohmann::ordered_json::object();
  request["action"] = action;
  request["path"] = path;
  requests.push_back(std::move(request));
  nlohmann::ordered_json doc;
  doc["requests"] = std::move(requests);
  util::write_file_atomic(config::inbox_path(), util::dump_json(doc));
}

nlohmann::json take_inbox_requests(FileStamp& after) {
  const fs::path inbox = config::inbox_path();
  config::FileLock lock(inbox_lock_path());
  std::string text;
  const fs::path taken = private_inbox_name();
  if (::rename(inbox.c_str(), taken.c_str()) == 0) {
    text = inbox_text(taken);
    std::error_code ec;
    fs::remove(taken, ec);
  }
  try {
    util::write_file_atomic(inbox, EMPTY_INBOX);
    // Stamped while the lock is still held, so a writer that takes the lock cannot slip in between
    // and have its request counted as already seen.
    after = stamp_of(inbox);
  } catch (const std::exception& e) {
    log()->debug("inbox not cleared: {}", e.what());
  }
  return requests_of(text);
}

std::vector<std::string> pending_rename_folders(const nlohmann::json& requests) {
  std::vector<std::string> out;
  if (!requests.is_array()) {
    return out;
  }
  // Appends go to the end, so walking backwards gives newest first, and a repeated path keeps its
  // newest place: requests for A, B, A give A, B.
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    const auto& r = *it;
    if (!r.is_object()) {
      continue;
    }
    auto action = r.find("action");
    if (action == r.end() || *action != "rename") {
      continue;
    }
    auto path = r.find("path");
    if (path == r.end() || !path->is_string()) {
      continue;
    }
    const std::string written = path->get<std::string>();
    if (std::find(out.begin(), out.end(), written) != out.end()) {
      continue;
    }
    std::error_code ec;
    if (!fs::is_directory(config::expand_home(written), ec)) {
      continue;
    }
    out.push_back(written);
  }
  return out;
}

double poll_interval(double watch_poll_seconds) {
  // An infinite or NaN value falls back to five seconds; finite ones are only raised, so 0.2
  // becomes 1 and 30 stays 30.
  if (!std::isfinite(watch_poll_seconds)) {
    return 5.0;
  }
  return std::max(1.0, watch_poll_seconds);
}

ConfigPoll::ConfigPoll(std::shared_ptr<config::SettingsStore> settings, Hooks hooks)
    : settings_(std::move(settings)), hooks_(std::move(hooks)) {}

ConfigPoll::~ConfigPoll() {
  stop();
}

void ConfigPoll::beat() {
  char text[64];
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::snprintf(text, sizeof text, "%.6f", now);
  try {
    util::write_file_atomic(config::heartbeat_path(), text, 0644);
  } catch (const std::exception& e) {
    log()->debug("heartbeat not written: {}", e.what());
  }
}

void ConfigPoll::start() {
  std::lock_guard lock(stop_lock_);
  if (started_ || stop_) {
    return;
  }
  started_ = true;
  // Changes made before this moment do not count; an inbox left from before
  // the start is drained once the page has loaded.
  config_stamp_ = stamp_of(settings_->path());
  {
    std::lock_guard drain(drain_lock_);
    inbox_stamp_ = stamp_of(config::inbox_path());
  }
  const double interval = poll_interval(settings_->snapshot()->watch_poll_seconds);
  beat();
  thread_ = util::OwnedThread("config-poll", [this, interval] { loop(interval); });
}

void ConfigPoll::stop() {
  util::OwnedThread worker;
  {
    std::lock_guard lock(stop_lock_);
    stop_ = true;
    // Moved out under the lock but joined after its release: the loop needs stop_lock_ to see
    // stop_, so joining while holding it would never finish.
    worker = std::move(thread_);
  }
  stop_cv_.notify_all();
  worker.join();
}

void ConfigPoll::loop(double interval) {
  const auto wait = std::chrono::duration<double>(interval);
  for (;;) {
    {
      std::unique_lock lock(stop_lock_);
      if (stop_cv_.wait_for(lock, wait, [this] { return stop_; })) {
        return;
      }
    }
    // One bad cycle (a file that vanished, a hook that threw) must not end
    // the poll.
    try {
      beat();
      const FileStamp config_now = stamp_of(settings_->path());
      if (config_now != FileStamp{} && config_now != config_stamp_) {
        // Recorded before the merge, so a write that lands while the merge is reading still shows
        // as a difference in the next cycle.
        config_stamp_ = config_now;
        merge_folder_settings();
      }
      std::lock_guard drain(drain_lock_);
      const FileStamp inbox_now = stamp_of(config::inbox_path());
      if (inbox_now != FileStamp{} && inbox_now != inbox_stamp_) {
        inbox_stamp_ = inbox_now;
        drain_locked();
      }
    } catch (const std::exception& e) {
      log()->warn("configuration poll: {}", e.what());
    }
  }
}

bool ConfigPoll::merge_folder_settings() {
  const config::Settings disk = config::Settings::load(settings_->path());
  bool watched_changed = false;
  // Only the folder lists, which other programs write (the file-manager
  // actions): the rest of the live settings may hold what this process set
  // in memory only (a default address filled in), which a reload would undo.
  settings_->update([&](config::Settings& s) {
    s.output_folders = disk.output_folders;
    s.default_output_folder = disk.default_output_folder;
    // Compared with the live list, not with the file's earlier content: when the live settings
    // already hold the same list, a rewritten config.json does not restart the watch.
    if (s.watched_folders != disk.watched_folders) {
      s.watched_folders = disk.watched_folders;
      watched_changed = true;
    }
  });
  if (watched_changed) {
    log()->info("config.json changed externally \u2014 reloading watch set");
    if (hooks_.restart_watch) {
      hooks_.restart_watch();
    }
  }
  return watched_changed;
}

void ConfigPoll::drain_inbox() {
  try {
    std::lock_guard drain(drain_lock_);
    drain_locked();
  } catch (const std::exception& e) {
    log()->warn("inbox drain failed: {}", e.what());
  }
}

// The caller holds drain_lock_ throughout, hooks included, so open_folder must not call
// drain_inbox on the same thread. The take also moves inbox_stamp_ to the emptied file, which
// keeps the poll from reacting to its own write.
void ConfigPoll::drain_locked() {
  const nlohmann::json requests = take_inbox_requests(inbox_stamp_);
  for (const auto& folder : pending_rename_folders(requests)) {
    log()->info("inbox: opening {}", folder);
    if (hooks_.open_folder) {
      hooks_.open_folder(folder);
    }
  }
}

} // namespace quillet::shell
