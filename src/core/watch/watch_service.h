#pragma once
// WatchService: watched folders end to end. Settled new files go to the
// engine in auto mode; the proposals go to the window. It never renames. A
// batch treats the model server as a Rename run does: by the RunPolicy.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/config/settings_store.h"
#include "core/engine/engine.h"
#include "core/journal/history.h"
#include "core/server/run_policy.h"
#include "core/watch/folder_watcher.h"

namespace quillet::watch {

using EngineFactory = std::function<std::shared_ptr<engine::Engine>()>;
using ProposalsFn = std::function<void(const std::vector<engine::RenameProposal>&)>;
using StatusFn = std::function<void(const std::string&)>;
// The choices watched files are named with, read as each batch is planned.
using RunOptionsFn = std::function<engine::SharedRunOptions()>;

// The files directly in the watched `folders` ("~" expanded) that an earlier
// analysis left as proposals: analysed, with the analysis cached, still under
// the name they were analysed under, and not names the watcher ignores. The
// watcher counts them as known and never hands them over again.
std::vector<std::string> analysed_awaiting_review(const std::vector<std::string>& folders,
                                                  journal::History& history);

class WatchService {
public:
  // Any of engine, history, on_status, policy, factory and run_options may
  // be null; without run_options, files are named with the saved naming
  // defaults. Whatever profile the choices name, each file is routed to one.
  // Without a policy, nothing starts, counts or recycles a model server.
  WatchService(std::shared_ptr<config::SettingsStore> settings,
               std::shared_ptr<engine::Engine> engine, std::shared_ptr<journal::History> history,
               ProposalsFn on_proposals, StatusFn on_status = {},
               std::shared_ptr<server::RunPolicy> policy = nullptr,
               EngineFactory engine_factory = {}, RunOptionsFn run_options = {});
  ~WatchService();

  // Primes (when asked) and starts polling; returns the number primed.
  int start(bool prime = true);
  // Stops polling and tells a batch in hand to end after the file in flight
  // (its model request is abandoned); waits up to `timeout` seconds.
  void stop(double timeout = 5.0);
  // Renames the application made: both paths are never reported.
  void note_renamed(const std::vector<std::pair<std::string, std::string>>& pairs);

  FolderWatcher& watcher() { return *watcher_; }
  // Runs the batch handler directly (the watcher calls it on its thread).
  void handle_batch(const std::vector<std::string>& paths);
  void idle_tick();

private:
  void status(const std::string& text);

  std::shared_ptr<config::SettingsStore> settings_;
  std::mutex engine_lock_; // guards engine_
  std::shared_ptr<engine::Engine> engine_;
  std::shared_ptr<journal::History> history_;
  ProposalsFn on_proposals_;
  StatusFn on_status_;
  std::shared_ptr<server::RunPolicy> policy_;
  EngineFactory engine_factory_;
  RunOptionsFn run_options_;
  std::unique_ptr<FolderWatcher> watcher_;
};

} // namespace quillet::watch
