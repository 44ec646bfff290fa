#pragma once
// ServerManager: supervises the llama-server behind base_url. It attaches to
// a server that already answers, or spawns and supervises its own child:
// readiness polling, exit records, crash respawn with a crash-loop guard,
// wedge restarts, recycling, idle release, shutdown, and reaping a child a
// previous run left behind.
//
// Thread-safe. Starts are serialised by one start lock: ensure_running and
// the watchdog's respawn both take it, and a start that finds an owned child
// still running waits for that child instead of spawning another, so exactly
// one child ends up on the port, recorded in `proc` and in server.pid.
//
// Starting and health live in server_manager.cc, supervision of the child in
// server_supervision.cc, server.pid in pid_file, the program and its command
// line in llama_program.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config/settings_store.h"
#include "core/server/llama_program.h"
#include "core/util/owned_thread.h"
#include "core/util/unique_fd.h"

namespace quillet::util {
class Process;
}

namespace quillet::server {

inline constexpr int WEDGE_THRESHOLD = 3;
inline constexpr double CRASH_WINDOW_S = 120.0;
inline constexpr int CRASH_MAX_RESTARTS = 3;
inline constexpr std::size_t STDERR_TAIL_LINES = 80;

// What ensure_running found or did.
enum class Readiness {
  Attached,     // a server already answered on the port
  Spawned,      // Quillet started its own, and it answers
  Occupied,     // the port is taken by something that is not a model server
  Unconfigured, // nothing answers and there is no program or model to start
  Failed,       // a start was tried and did not come up
};
// The state's lower-case word, for logs and test messages.
const char* to_string(Readiness state);
std::ostream& operator<<(std::ostream& out, Readiness state);
// True when a server answers after ensure_running.
inline bool answers(Readiness state) {
  return state == Readiness::Attached || state == Readiness::Spawned;
}

std::filesystem::path forensics_path();  // ~/.corvane/last-llama-exit.json
std::filesystem::path server_log_path(); // ~/.corvane/logs/llama-server.log
std::filesystem::path pid_path();        // ~/.corvane/server.pid

// Timing knobs; tests shorten them instead of waiting minutes.
struct ManagerTiming {
  double crash_window_s = CRASH_WINDOW_S;
  int crash_max_restarts = CRASH_MAX_RESTARTS;
  double respawn_delay_s = 1.0;
  double respawn_wait_s = 120.0;
  double poll_interval_s = 0.5;
  double term_grace_s = 5.0;
};

class ServerManager {
public:
  // `settings` is the shared store, read at each use (may be null for a
  // private store of defaults). Spawns nothing.
  explicit ServerManager(std::shared_ptr<config::SettingsStore> settings,
                         ManagerTiming timing = {});
  ~ServerManager();
  ServerManager(const ServerManager&) = delete;
  ServerManager& operator=(const ServerManager&) = delete;

  // Attaches to a server that answers or starts Quillet's own; blocks up to
  // `wait` seconds while a new child loads. Never throws.
  Readiness ensure_running(double wait = 120.0);
  bool configured();
  bool is_healthy(double timeout = 2.0);
  // True while the server on the port answers 503 "Loading model".
  bool is_loading(double timeout = 2.0);
  bool reap_orphan();
  void note_result(bool server_error);
  bool should_recycle();
  void recycle();
  void restart();
  double seconds_idle() const;
  bool release();
  bool maybe_release(double after_seconds);
  void shutdown();

  int port() const { return port_; }
  bool owned();
  // The running child's pid, or 0.
  int child_pid();
  // The executable that would be spawned, or "" when none is found.
  std::string find_executable();
  // Launch arguments (executable first), or empty when not configured.
  std::vector<std::string> launch_arguments();

private:
  Readiness spawn(double wait);
  void watchdog(std::shared_ptr<util::Process> child);
  void pump_stderr(util::UniqueFd fd);
  void write_exit_record(int raw_status);
  bool port_in_use();
  config::Settings current_settings() const;
  void stop_child(const std::shared_ptr<util::Process>& child);

  std::shared_ptr<config::SettingsStore> settings_;
  ManagerTiming timing_;
  int port_;

  std::mutex lock_; // guards proc_, owned_, shutting_down_
  // The owned child; its watchdog waits for it, and signals reach it only
  // until it is reaped, so a recycled pid is never signalled.
  std::shared_ptr<util::Process> proc_;
  bool owned_ = false;
  bool shutting_down_ = false;

  std::mutex start_lock_; // serialises starts (ensure_running and respawns)
  std::atomic<bool> reaped_{false};

  std::mutex tail_lock_; // guards stderr_tail_
  std::deque<std::string> stderr_tail_;

  mutable std::mutex counters_lock_; // guards the counters and restart_times_
  int consecutive_errors_ = 0;
  int requests_since_start_ = 0;
  std::deque<double> restart_times_;
  double last_used_;

  std::mutex threads_lock_;                // guards threads_
  std::vector<util::OwnedThread> threads_; // each child's stderr pump and watchdog
};

} // namespace quillet::server
