/*
 * Forwards a run's questions and results to the shared ServerManager, and turns exceptions from
 * starting the server into Readiness::Failed or a log line.
 */
#include "core/server/run_policy.h"

#include <cassert>

#include "core/server/manager_common.h"
#include "core/server/server_manager.h"

namespace quillet::server {

bool counts_towards_wedge(model::Failure kind) {
  return kind == model::Failure::ServerError;
}

RunPolicy::RunPolicy(std::shared_ptr<ServerManager> server) : server_(std::move(server)) {
  assert(server_);
}

Readiness RunPolicy::ready_for_run() {
  try {
    return server_->ensure_running();
  } catch (const std::exception& e) {
    log()->warn("could not (re)start the server: {}", e.what());
    return Readiness::Failed;
  }
}

bool RunPolicy::can_start() {
  return server_->configured();
}

bool RunPolicy::bring_back() {
  return answers(ready_for_run());
}

std::size_t RunPolicy::part_size(const config::Settings& live, std::size_t total) {
  const std::int64_t recycle = live.recycle_after_files;
  // This may exceed `total`: a limit of 50 gives 50 for 10 files.
  return recycle > 0 ? static_cast<std::size_t>(recycle) : total;
}

void RunPolicy::note_result(std::optional<model::Failure> failure) {
  // A success and a failure of another kind both pass false, which resets the manager's streak of
  // server errors to zero.
  server_->note_result(failure && counts_towards_wedge(*failure));
}

bool RunPolicy::recycle_due() {
  return server_->should_recycle();
}

void RunPolicy::recycle() {
  try {
    server_->recycle();
    // Starts the replacement without waiting for the watchdog's respawn delay; the watchdog backs
    // off once proc_ is another child.
    server_->ensure_running();
  } catch (const std::exception& e) {
    log()->warn("re-spawn after recycle failed: {}", e.what());
  }
}

bool RunPolicy::release_if_idle(double after_seconds) {
  return server_->maybe_release(after_seconds);
}

} // namespace quillet::server
