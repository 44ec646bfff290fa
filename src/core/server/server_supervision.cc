// ServerManager, supervision of an owned child: its standard error kept in a
// log and a short tail, the exit record, crash respawns and the requests
// that decide on restarts, recycling and idle release.
//
// The watchdog thread of each child waits for its exit and writes the exit
// record. An exit nobody asked for (the child is still the manager's current
// one and no shutdown is under way) is a crash: it is respawned after a short
// delay, unless CRASH_MAX_RESTARTS crashes already fell within the crash
// window, so a server that dies at every start is given up on instead of
// restarted for ever. A respawn takes the start lock like any start and
// checks again that nobody started or released a server meanwhile.
//
// A "wedged" server answers but fails: WEDGE_THRESHOLD server errors in a row
// kill the owned child, and the watchdog's respawn brings up a fresh one.
// Recycling does the same after `recycle_after_files` requests.

#include "core/server/server_manager.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/server/manager_common.h"
#include "core/server/pid_file.h"
#include "core/util/fs_ops.h"
#include "core/util/process.h"
#include "core/util/unicode.h"

namespace quillet::server {

namespace {

std::string iso_utc_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  return out + "+00:00";
}

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// A stdio stream that owns `fd`; null (and `fd` closed) when there is none.
File stream_of(util::UniqueFd fd, const char* mode) {
  std::FILE* stream = fd ? ::fdopen(fd.get(), mode) : nullptr;
  if (stream) {
    (void)fd.release();
  }
  return File(stream, &std::fclose);
}

} // namespace

void ServerManager::pump_stderr(util::UniqueFd fd) {
  const File in = stream_of(std::move(fd), "r");
  if (!in) {
    return;
  }
  // Owner-only: the server's log quotes prompts and file contents.
  const File out =
      stream_of(util::UniqueFd(::open(server_log_path().c_str(),
                                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)),
                "a");
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = ::getline(&line, &cap, in.get())) >= 0) {
    std::string text(line, static_cast<std::size_t>(n));
    if (out) {
      std::fwrite(text.data(), 1, text.size(), out.get());
      std::fflush(out.get());
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.pop_back();
    }
    std::lock_guard tail(tail_lock_);
    stderr_tail_.push_back(util::sanitize_utf8(text));
    while (stderr_tail_.size() > STDERR_TAIL_LINES) {
      stderr_tail_.pop_front();
    }
  }
  std::free(line);
}

void ServerManager::write_exit_record(int raw_status) {
  std::string tail;
  {
    std::lock_guard lock(tail_lock_);
    for (const auto& line : stderr_tail_) {
      tail += (tail.empty() ? "" : "\n") + line;
    }
  }
  nlohmann::ordered_json record;
  record["exitCode"] =
      raw_status < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(raw_status);
  record["signal"] =
      raw_status < 0 ? nlohmann::ordered_json(-raw_status) : nlohmann::ordered_json();
  record["stderrTail"] = tail;
  record["capturedAt"] = iso_utc_now();
  try {
    util::write_file_atomic(forensics_path(),
                            record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
                            0600);
  } catch (const std::exception&) {
    // an exit record is a diagnosis aid only
  }
}

void ServerManager::watchdog(std::shared_ptr<util::Process> child) {
  const util::ExitStatus status = child->wait();
  const int raw = status.signal != 0 ? -status.signal : status.code;
  // Give the pump a moment to take the last lines before the record is written.
  sleep_seconds(0.05);
  write_exit_record(raw);
  {
    std::lock_guard lock(lock_);
    if (shutting_down_ || proc_ != child) {
      return; // a requested exit
    }
  }
  const double now = wall_now();
  {
    std::lock_guard lock(counters_lock_);
    while (!restart_times_.empty() && now - restart_times_.front() >= timing_.crash_window_s) {
      restart_times_.pop_front();
    }
    if (static_cast<int>(restart_times_.size()) >= timing_.crash_max_restarts) {
      log()->error("server manager: {} crashes in {:.0f}s \u2014 giving up (see {})",
                   restart_times_.size(), timing_.crash_window_s, forensics_path().string());
      return;
    }
    restart_times_.push_back(now);
    while (static_cast<int>(restart_times_.size()) > timing_.crash_max_restarts) {
      restart_times_.pop_front();
    }
  }
  log()->warn("server manager: server exited (code={}) \u2014 restarting", raw);
  sleep_seconds(timing_.respawn_delay_s);
  std::lock_guard start(start_lock_);
  {
    std::lock_guard lock(lock_);
    if (shutting_down_ || proc_ != child) {
      return; // someone else started (or released) the server meanwhile
    }
  }
  spawn(timing_.respawn_wait_s);
}

void ServerManager::note_result(bool server_error) {
  bool restart_now = false;
  int count = 0;
  {
    std::lock_guard lock(counters_lock_);
    ++requests_since_start_;
    last_used_ = wall_now();
    if (!server_error) {
      consecutive_errors_ = 0;
      return;
    }
    count = ++consecutive_errors_;
    if (count >= WEDGE_THRESHOLD && owned()) {
      consecutive_errors_ = 0;
      restart_now = true;
    }
  }
  if (restart_now) {
    log()->warn(
        "server manager: {} consecutive server errors \u2014 backend looks wedged, restarting",
        count);
    restart();
  }
}

bool ServerManager::should_recycle() {
  const std::int64_t limit = current_settings().recycle_after_files;
  if (limit <= 0 || !owned()) {
    return false;
  }
  std::lock_guard lock(counters_lock_);
  return requests_since_start_ >= limit;
}

void ServerManager::recycle() {
  int served = 0;
  {
    std::lock_guard lock(counters_lock_);
    served = requests_since_start_;
    requests_since_start_ = 0;
  }
  log()->info("server manager: recycling after {} requests", served);
  restart();
}

void ServerManager::restart() {
  std::shared_ptr<util::Process> child;
  {
    std::lock_guard lock(lock_);
    if (owned_) {
      child = proc_;
    }
  }
  if (child && child->running()) {
    {
      std::lock_guard lock(counters_lock_);
      requests_since_start_ = 0;
    }
    child->signal(SIGKILL);
    // Wait until it is gone, so a start right after this cannot attach to
    // the dying child.
    child->wait_for(timing_.term_grace_s);
  }
}

double ServerManager::seconds_idle() const {
  std::lock_guard lock(counters_lock_);
  return wall_now() - last_used_;
}

void ServerManager::stop_child(const std::shared_ptr<util::Process>& child) {
  if (!child || !child->running()) {
    return;
  }
  child->signal(SIGTERM);
  if (!child->wait_for(timing_.term_grace_s)) {
    child->signal(SIGKILL);
    child->wait_for(timing_.term_grace_s);
  }
}

bool ServerManager::release() {
  std::shared_ptr<util::Process> child;
  {
    std::lock_guard lock(lock_);
    if (!owned_ || !proc_ || !proc_->running()) {
      return false;
    }
    child = proc_;
    proc_.reset();
    owned_ = false;
  }
  {
    std::lock_guard lock(counters_lock_);
    requests_since_start_ = 0;
  }
  log()->info("server manager: releasing idle server (idle {:.0f}s)", seconds_idle());
  stop_child(child);
  remove_pid_file();
  return true;
}

bool ServerManager::maybe_release(double after_seconds) {
  if (after_seconds <= 0 || seconds_idle() < after_seconds) {
    return false;
  }
  return release();
}

void ServerManager::shutdown() {
  std::shared_ptr<util::Process> child;
  bool had_state = false;
  {
    std::lock_guard lock(lock_);
    had_state = !shutting_down_;
    shutting_down_ = true;
    if (owned_) {
      child = proc_;
    }
  }
  stop_child(child);
  if (had_state && child) {
    remove_pid_file();
  }
}

} // namespace quillet::server
