#pragma once
// AppSession: the UI-free composition root. It owns the settings store,
// History, the page bridges, the engine binding and the Rename page's current
// run choices they share with the watch service, the model server runtime
// and the watch service, and decides what happens at start, at page load and
// at close. The window, quillet-cli and the tests each host one, handing in
// their Host.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/config/settings_store.h"
#include "core/journal/history.h"
#include "core/util/owned_thread.h"
#include "shell/bridges/app_api.h"
#include "shell/host.h"
#include "shell/services/config_poll.h"
#include "shell/services/current_run_options.h"
#include "shell/services/engine_binding.h"
#include "shell/services/ready_notifier.h"
#include "shell/services/server_runtime.h"

namespace quillet::watch {
class WatchService;
}

namespace quillet::shell {

class AppSession {
public:
  struct Options {
    std::shared_ptr<config::SettingsStore> settings; // config.json when null
    // history.db when null; a damaged history.db is then moved aside and a
    // new one started (see history_notice).
    std::shared_ptr<journal::History> history;
    RuntimeTiming runtime_timing;
    ReachableFn reachable; // the endpoint probe; the real one when empty
  };
  // Makes the app folder private (config::secure_app_dir), then builds
  // everything; starts no thread. `host` must outlive the session.
  explicit AppSession(Host& host, Options options = {});
  // Runs the teardown.
  ~AppSession();
  AppSession(const AppSession&) = delete;
  AppSession& operator=(const AppSession&) = delete;

  // Starts the model server runtime, the watch service and the
  // configuration poll (heartbeat, outside edits of config.json, inbox), and
  // brings back the review rows of watched files analysed before and not
  // renamed since, from the analysis cache alone. Harmless to call again.
  void start_services();
  // The same on a thread of its own; returns at once. For the UI thread.
  void start_services_in_background();
  // Stops and rebuilds the watch service from the live watched folders.
  // Thread-safe.
  void restart_watch();
  // The page has loaded: runs the load handlers (watch indicator, density,
  // onboarding), the inbox drain 0.9 s later and the update check, on
  // threads of their own.
  void page_loaded();
  // The page's controllers have started: the inbox left from before the
  // start is drained, once per session. A host without a page calls it
  // right after page_loaded.
  void page_ready();
  // Tells the watch service about renames the app made itself.
  void note_renamed(const std::vector<std::pair<std::string, std::string>>& pairs);

  // One page call, "{page}_{operation}". Throws UnknownOperation or what the
  // operation throws. Thread-safe.
  Json call(const std::string& name, const nlohmann::json& args);

  // Stops everything in an order that never waits on a model reply: the
  // analysis and watch work is told to stop first, the runtime shuts the
  // model server down. Harmless to call again.
  void teardown();

  // The sentence telling that a damaged history.db was moved aside and a new
  // one started; "" when the history opened as it was. The page is told once,
  // at its first load; other hosts say it themselves.
  const std::string& history_notice() const { return history_notice_; }

  AppApi& api() { return *api_; }
  config::SettingsStore& settings() { return *settings_; }
  const std::shared_ptr<journal::History>& history() const { return history_; }
  ConfigPoll& config_poll() { return *config_poll_; }

private:
  void push_watch_state(const std::vector<std::string>& folders);
  // Shows review rows of watched files as the watch service's cards.
  void show_watched(const Json& rows, bool restored);
  // The rows of watched files that an earlier session analysed and nobody
  // renamed since, planned from the analysis cache without the model.
  void restore_watched_rows();
  void load_handlers();
  void update_check();
  void spawn(const char* name, std::function<void()> fn);

  Host& host_;
  // Set first: the app folder is made private before the settings and
  // History below open their files in it.
  bool app_dir_secured_;
  std::shared_ptr<config::SettingsStore> settings_;
  std::shared_ptr<journal::History> history_;
  std::string history_notice_;
  std::atomic<bool> history_notice_shown_{false};
  std::atomic<bool> update_checked_{false}; // the session's one update check has been started
  std::shared_ptr<EngineBinding> engines_;
  std::shared_ptr<CurrentRunOptions> run_options_;
  std::unique_ptr<AppApi> api_;
  std::unique_ptr<ServerRuntime> runtime_;
  std::unique_ptr<ConfigPoll> config_poll_;
  std::unique_ptr<ReadyNotifier> notifier_;
  std::mutex watch_lock_; // guards watch_ and watch_key_; never held while calling the host
  std::string watch_key_; // the folders and poll interval the running watch was built from
  std::unique_ptr<watch::WatchService> watch_;
  std::atomic<bool> inbox_taken_{false};
  std::atomic<bool> torn_down_{false};
  std::atomic<bool> services_started_{false};
  std::mutex services_lock_;               // orders the poll's start against teardown
  std::mutex threads_lock_;                // guards threads_
  std::vector<util::OwnedThread> threads_; // load handlers, update check
};

// Watched folders that exist as directories (after "~" expansion), in the
// stored order and form.
std::vector<std::string> existing_watched(const config::Settings& settings);

} // namespace quillet::shell
