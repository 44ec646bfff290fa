/*
 * Turns batches of new files reported by a folder watcher into rename proposals for review. The
 * constructor ties the watcher's callbacks to handle_batch and idle_tick; a batch readies the
 * model server through the run policy, obtains an engine, runs the analysis and passes the
 * proposals to a callback. The engine may be absent at first: a batch that finds none asks the
 * factory for one, under a lock. Settings are read afresh for each batch and idle tick, but the
 * watched folders and the poll interval are fixed at construction.
 */
#include "core/watch/watch_service.h"

#include "core/engine/file_run.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "core/config/app_dir.h"
#include "core/config/never_analyse.h"
#include "core/util/cancel.h"
#include "core/util/log.h"
#include "core/util/unicode.h"

namespace quillet::watch {

namespace {
auto log() {
  return util::logger("watch");
}

} // namespace

std::vector<std::string> analysed_awaiting_review(const std::vector<std::string>& folders,
                                                  journal::History& history) {
  std::vector<std::string> out;
  std::set<std::string> seen; // a folder listed twice ("~/x" and its full path)
  for (const auto& folder : folders) {
    for (auto& path : history.analysed_in_place(config::expand_home(folder))) {
      // The ignore test runs first, so ignored names never enter `seen`. The insert copies the
      // path and must come before the move below, which gives its contents away.
      if (!is_ignorable(std::filesystem::path(path).filename().string()) &&
          seen.insert(path).second) {
        out.push_back(std::move(path));
      }
    }
  }
  return out;
}

WatchService::WatchService(std::shared_ptr<config::SettingsStore> settings,
                           std::shared_ptr<engine::Engine> engine,
                           std::shared_ptr<journal::History> history, ProposalsFn on_proposals,
                           StatusFn on_status, std::shared_ptr<server::RunPolicy> policy,
                           EngineFactory engine_factory, RunOptionsFn run_options)
    : settings_(std::move(settings)), engine_(std::move(engine)), history_(std::move(history)),
      on_proposals_(std::move(on_proposals)), on_status_(std::move(on_status)),
      policy_(std::move(policy)), engine_factory_(std::move(engine_factory)),
      run_options_(std::move(run_options)) {
  // A default store replaces a null one, so the later snapshot() calls need no check.
  if (!settings_) {
    settings_ = std::make_shared<config::SettingsStore>();
  }
  const config::SettingsSnapshot s = settings_->snapshot();
  std::vector<std::string> folders;
  for (const auto& f : s->watched_folders) {
    folders.push_back(config::expand_home(f));
  }
  WatcherOptions options;
  options.poll_interval = s->watch_poll_seconds;
  options.on_idle_tick = [this] { idle_tick(); };
  if (history_) {
    // A snapshot: files already in the index when the service was built.
    auto known = std::make_shared<std::set<std::string>>(history_->indexed_paths());
    // The lambda shares the set through a pointer, so copying the options doesn't copy the paths.
    // Files indexed later are not in it.
    options.is_known = [known](const std::string& path) { return known->count(path) > 0; };
  }
  // This callback and the idle one hold a bare `this`, so the service must outlive the watcher's
  // polling; the destructor calls stop() for that reason.
  watcher_ = std::make_unique<FolderWatcher>(
      folders, [this](const std::vector<std::string>& paths) { handle_batch(paths); }, options);
}

WatchService::~WatchService() {
  stop();
}

int WatchService::start(bool prime) {
  int primed = prime ? watcher_->prime() : 0;
  watcher_->start();
  return primed;
}

void WatchService::stop(double timeout) {
  watcher_->stop(timeout);
}

void WatchService::note_renamed(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> paths;
  for (const auto& [old_path, new_path] : pairs) {
    paths.push_back(old_path);
    paths.push_back(new_path);
  }
  watcher_->mark_handled(paths);
}

void WatchService::status(const std::string& text) {
  if (on_status_) {
    on_status_(text);
  }
}

void WatchService::handle_batch(const std::vector<std::string>& paths) {
  status("Analysing " + util::count_noun(paths.size(), "new file") + "\u2026");
  const config::SettingsSnapshot live = settings_->snapshot();
  // Files the user keeps private are never read: a batch of only those has
  // their rows made without starting a model server for them.
  const config::StringList& never = live->never_analyse;
  // False for an empty batch too. One readable file among many private ones is enough to ready the
  // server.
  const bool any_to_read = std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
    return !config::never_analyse_match(never, p).has_value();
  });
  if (any_to_read && policy_ && policy_->can_start()) {
    policy_->ready_for_run();
  }
  std::shared_ptr<engine::Engine> engine;
  {
    // The lock is held while the factory runs, so two callers can't each build an engine. The
    // local copy keeps the engine alive for the run, which happens outside the lock.
    std::lock_guard lock(engine_lock_);
    if (!engine_ && engine_factory_) {
      try {
        engine_ = engine_factory_();
      } catch (const std::exception& e) {
        // engine_ stays null after a failed build, so the next batch tries the factory again.
        log()->error("watcher: could not build an engine: {}", e.what());
      }
    }
    engine = engine_;
  }
  if (!engine) {
    status("Watched files are waiting \u2014 no model server yet");
    for (const auto& p : paths) {
      watcher_->forget(p);
    }
    return;
  }
  std::vector<engine::RenameProposal> proposals;
  try {
    engine::FileRunOptions options;
    options.should_stop = [this] { return watcher_->should_stop(); };
    // A stop also abandons the model request in flight: nobody waits for it.
    util::CancelScope scope(options.should_stop);
    const engine::SharedRunOptions chosen = run_options_ ? run_options_() : nullptr;
    // A copy, so setting the profile below leaves the shared choices as they are.
    engine::RunOptions run = chosen ? *chosen : engine::RunOptions::saved_defaults(*live);
    run.profile = engine::AUTO_PROFILE; // each watched file is routed on its own
    options.pacing = policy_.get();
    options.keep_proposals = true;
    options.caller = "watch";
    engine::FileRunResult result = engine::run_files(*engine, paths, run, *live, options);
    if (result.stopped || watcher_->should_stop()) {
      return; // nobody is left to review them
    }
    proposals = std::move(result.proposals);
  } catch (const std::exception& e) {
    log()->error("watcher: analysis failed: {}", e.what());
    status(std::string("Watch analysis failed: ") + e.what());
    return;
  }
  // Called without a null check, unlike on_status_: the constructor needs a real on_proposals. It
  // lies outside the try, so an exception from the callback is not reported as a failed analysis.
  // An empty list is handed over as well.
  on_proposals_(proposals);
  status(util::count_noun(proposals.size(), "file") + " ready for review");
}

void WatchService::idle_tick() {
  if (!policy_) {
    return;
  }
  if (policy_->release_if_idle(settings_->snapshot()->watch_idle_release_seconds)) {
    status("Model unloaded while idle \u2014 will reload on the next file");
  }
}

} // namespace quillet::watch
