#pragma once
// ServerRuntime: the window's side of the model server. It owns the one
// ServerManager and the RunPolicy that runs of files follow over it, brings
// the managed server up, reports reachability to the status pill, releases the
// model after idleness and shuts it down at close.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/settings_store.h"
#include "core/server/run_policy.h"
#include "core/server/server_manager.h"
#include "core/util/owned_thread.h"

namespace quillet::shell {

inline constexpr double STARTUP_GRACE_SECS = 30.0;
inline constexpr double AUTO_IDLE_SECS = 180.0;
inline constexpr const char* DEFAULT_BASE_URL = "http://127.0.0.1:8080/v1";

using PushStatus = std::function<void(const std::string& state, const std::string& text)>;

struct RuntimeTiming {
  double grace_s = STARTUP_GRACE_SECS;
  double cold_poll_s = 0.25;
  double warm_poll_s = 4.0;
  server::ManagerTiming manager;
};

class ServerRuntime {
public:
  // Fills an empty base_url with the default (in memory only) and builds the
  // manager. Starts nothing.
  ServerRuntime(std::shared_ptr<config::SettingsStore> settings, PushStatus push_status,
                RuntimeTiming timing = {});
  ~ServerRuntime();

  // Starts "server-spawn" (when manage_server is on) and "server-monitor".
  void start();
  // Stops the monitor and shuts the owned server down. Safe to call twice.
  void stop();

  // The policy the Rename page's runs and the watched folders' batches
  // follow towards the server.
  const std::shared_ptr<server::RunPolicy>& policy() const { return policy_; }
  // The idle release threshold in seconds; 0 means never.
  double idle_secs() const { return idle_secs_; }

private:
  void monitor();
  void push(const std::string& state, const std::string& text);
  bool default_model_missing() const;
  // True while Quillet starts the model server itself.
  bool starting(bool in_grace);

  std::shared_ptr<config::SettingsStore> settings_;
  PushStatus push_status_;
  RuntimeTiming timing_;
  std::shared_ptr<server::ServerManager> manager_;
  std::shared_ptr<server::RunPolicy> policy_;
  double idle_secs_ = 0;

  std::mutex stop_lock_; // guards stopped_ for the monitor's timed waits
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  bool seen_ready_ = false; // monitor thread only
  bool released_ = false;   // monitor thread only
  std::vector<util::OwnedThread> threads_;
};

// Physical memory in decimal gigabytes (16.0 when unknown).
double physical_memory_gb();

} // namespace quillet::shell
