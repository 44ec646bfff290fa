/*
 * Finds new files by listing the folders again and again, and reports a path once its size and
 * modification time have held still long enough. On the background thread, loop() calls
 * scan_once(), which compares the listing with sightings_ and returns the settled paths for the
 * callback; a scan that yields none runs the idle hook, if set. handled_ keeps a reported path
 * from coming back and has its own mutex, while sightings_ has none and belongs to the scanning
 * thread. start() and stop() talk to the loop through stopping_ and loop_done_, both under
 * stop_lock_.
 */
#include "core/watch/folder_watcher.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sys/stat.h>

#include "core/util/fs_ops.h"
#include "core/util/log.h"
#include "core/util/unicode.h"

namespace quillet::watch {

namespace fs = std::filesystem;

namespace {

auto log() {
  return util::logger("watch");
}

const std::vector<std::string> IGNORE_NAMES = {".DS_Store", "Thumbs.db", ".localized",
                                               "desktop.ini"};
const std::vector<std::string> IGNORE_SUFFIXES = {
    ".tmp", ".temp", ".part", ".partial", ".crdownload", ".download", ".sb", ".swp", "~"};
const std::vector<std::string> IGNORE_PREFIXES = {".", "~$"};

double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// stat follows links, so a link to a regular file counts; a path that has vanished gives false.
bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

bool is_ignorable(const std::string& name) {
  if (std::find(IGNORE_NAMES.begin(), IGNORE_NAMES.end(), name) != IGNORE_NAMES.end()) {
    return true;
  }
  for (const auto& prefix : IGNORE_PREFIXES) {
    if (name.rfind(prefix, 0) == 0) {
      return true;
    }
  }
  // Names and prefixes are compared as spelt, but suffixes against the lower-cased name, so
  // "Report.TMP" is ignored through ".tmp".
  const std::string lowered = util::to_lower(name);
  for (const auto& suffix : IGNORE_SUFFIXES) {
    if (lowered.size() >= suffix.size() &&
        lowered.compare(lowered.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

FolderWatcher::FolderWatcher(std::vector<std::string> folders,
                             std::function<void(const std::vector<std::string>&)> on_files,
                             WatcherOptions options)
    : folders_(std::move(folders)), on_files_(std::move(on_files)), options_(std::move(options)) {
  // Filled in here so that scan_once() can call the clock without testing for it.
  if (!options_.now) {
    options_.now = wall_clock;
  }
}

FolderWatcher::~FolderWatcher() {
  stop();
  // A stop that timed out left the thread finishing its batch; it uses this
  // object, so it is waited for here.
  thread_.join();
}

std::vector<std::string> FolderWatcher::list_candidates() const {
  std::vector<std::string> out;
  // The lambda below captures this by reference, so it must be set to the current folder before
  // that folder's entries are considered.
  std::string root;
  auto consider = [&](const std::string& dir, const std::string& name) {
    if (is_ignorable(name)) {
      return;
    }
    std::string path = (fs::path(dir) / name).string();
    // A link to a file outside the watched folder (/etc/passwd, say) is not
    // the folder's file: reading it would send it to the model and the index.
    if (is_regular(path) && util::link_stays_inside(path, root)) {
      out.push_back(path);
    }
  };
  for (const auto& folder : folders_) {
    root = folder;
    std::error_code ec;
    if (!options_.recursive) {
      fs::directory_iterator it(folder, ec);
      if (ec) {
        log()->debug("watcher: cannot read {}: {}", folder, ec.message());
        continue;
      }
      for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
          break;
        }
        consider(folder, it->path().filename().string());
      }
      continue;
    }
    // Top-down, hidden folders included; links to folders are not followed.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      log()->debug("watcher: cannot read {}: {}", folder, ec.message());
      continue;
    }
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
      if (ec) {
        ec.clear();
        continue;
      }
      std::error_code type_ec;
      // is_directory follows links, hence the second test. A link to a folder goes on to
      // consider(), where is_regular() turns it down.
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
        continue;
      }
      consider(it->path().parent_path().string(), it->path().filename().string());
    }
  }
  return out;
}

bool FolderWatcher::is_handled(const std::string& path) {
  std::lock_guard lock(handled_lock_);
  return handled_.count(path) > 0;
}

std::vector<std::string> FolderWatcher::scan_once() {
  std::vector<std::string> ready;
  std::set<std::string> seen;
  const double now = options_.now();
  for (const auto& path : list_candidates()) {
    seen.insert(path);
    if (is_handled(path) || (options_.is_known && options_.is_known(path))) {
      continue;
    }
    struct stat st {};
    // The file may have gone since it was listed.
    if (::stat(path.c_str(), &st) != 0) {
      continue;
    }
    // An empty file gets no sighting, so its settle time starts at the first scan that finds
    // content in it.
    if (st.st_size < MIN_BYTES) {
      continue;
    }
    // Seconds and nanoseconds become one integer (2 s and 5 ns give 2000000005), so a rewrite of
    // equal size within the same second can still be noticed.
    const std::int64_t mtime_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    auto it = sightings_.find(path);
    if (it == sightings_.end()) {
      sightings_[path] = {st.st_size, mtime_ns, now};
      continue;
    }
    if (it->second.size != st.st_size || it->second.mtime_ns != mtime_ns) {
      // Any change restarts the wait. With the default 5 s poll and 4 s settle time, a file first
      // seen at 0 and unchanged at 5 is ready then; if it had changed at 5, it would be ready at
      // 10 at the earliest.
      it->second = {st.st_size, mtime_ns, now};
      continue;
    }
    if (now - it->second.first_seen >= options_.settle_seconds) {
      ready.push_back(path);
      // Locked only for the insertion, since is_handled() takes the same non-recursive mutex on
      // the next pass.
      std::lock_guard lock(handled_lock_);
      handled_.insert(path);
    }
  }
  // Drops sightings of paths this listing lacked, so a file that disappears and returns starts its
  // wait afresh. Marks in handled_ stay.
  for (auto it = sightings_.begin(); it != sightings_.end();) {
    it = seen.count(it->first) ? std::next(it) : sightings_.erase(it);
  }
  return ready;
}

void FolderWatcher::mark_handled(const std::vector<std::string>& paths) {
  std::lock_guard lock(handled_lock_);
  handled_.insert(paths.begin(), paths.end());
}

// Clears the sighting as well as the mark, so the path needs at least two more scans before it is
// reported: one to record it, one to find it unchanged.
void FolderWatcher::forget(const std::string& path) {
  {
    std::lock_guard lock(handled_lock_);
    handled_.erase(path);
  }
  sightings_.erase(path);
}

int FolderWatcher::prime() {
  auto paths = list_candidates();
  // Marks go by path alone: these files stay unreported even if they change later, until forget()
  // is called for them.
  mark_handled(paths);
  return static_cast<int>(paths.size());
}

void FolderWatcher::start() {
  // Testing and setting in one step lets only one of several concurrent calls go on.
  if (running_.exchange(true)) {
    return;
  }
  thread_.join(); // the previous run's thread, after a stop that timed out
  {
    std::lock_guard lock(stop_lock_);
    // Cleared only after the join above; otherwise an old loop still busy with its batch would
    // miss the stop and poll on.
    stopping_ = false;
    loop_done_ = false;
  }
  log()->info("watcher: watching {} folder(s) every {:.0f}s", folders_.size(),
              options_.poll_interval);
  thread_ = util::OwnedThread("folder-watcher", [this] {
    loop();
    {
      std::lock_guard lock(stop_lock_);
      loop_done_ = true;
    }
    stop_cv_.notify_all();
  });
}

void FolderWatcher::loop() {
  for (;;) {
    try {
      auto ready = scan_once();
      if (!ready.empty()) {
        log()->info("watcher: {} new file(s) settled", ready.size());
        // Runs on the polling thread with neither mutex held, so the handler may call
        // should_stop(), mark_handled() or forget().
        on_files_(ready);
      } else if (options_.on_idle_tick) {
        options_.on_idle_tick();
      }
    } catch (const std::exception& e) {
      // A failed scan or handler costs only this round; polling goes on after the usual wait.
      log()->error("watcher: scan failed: {}", e.what());
    }
    std::unique_lock lock(stop_lock_);
    // A timed wait instead of a sleep lets stop() cut the interval short. The predicate is tested
    // first, so a stop made during a batch ends the loop without a further wait.
    if (stop_cv_.wait_for(lock, std::chrono::duration<double>(options_.poll_interval),
                          [&] { return stopping_; })) {
      return;
    }
  }
}

void FolderWatcher::stop(double timeout) {
  if (!running_) {
    return;
  }
  std::unique_lock lock(stop_lock_);
  stopping_ = true;
  stop_cv_.notify_all();
  // A scan ends at once; a batch in hand ends after the file in flight (its
  // handler sees should_stop()). Past the time-out the thread is left to
  // finish and the destructor waits for it.
  if (!stop_cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout)),
                         [&] { return loop_done_; })) {
    log()->warn("watcher: polling thread still busy after {:.1f}s; it stops after its batch",
                timeout);
    // Lets a later start() proceed; it joins the thread left behind here before launching another.
    running_ = false;
    return;
  }
  lock.unlock();
  thread_.join();
  running_ = false;
}

bool FolderWatcher::should_stop() {
  std::lock_guard lock(stop_lock_);
  return stopping_;
}

} // namespace quillet::watch
