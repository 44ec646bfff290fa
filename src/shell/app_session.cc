#include "shell/app_session.h"

#include <filesystem>
#include <map>

#include "core/config/app_dir.h"
#include "core/journal/history_open.h"
#include "core/util/cancel.h"
#include "core/util/log.h"
#include "core/watch/watch_service.h"
#include "shell/bridges/rename_api.h"
#include "shell/bridges/search_api.h"
#include "shell/bridges/settings_api.h"

namespace quillet::shell {

namespace fs = std::filesystem;

namespace {

auto log() {
  return util::logger("session");
}

// How long a closing session waits for the watch thread before going on
// with the rest of the teardown (the thread still ends after its file).
constexpr double WATCH_STOP_SECONDS = 1.0;

// An older version left ~/.corvane and its files readable by others; every
// host of a session gets them made private before anything opens them.
bool secure_app_dir_first() {
  config::secure_app_dir();
  return true;
}

} // namespace

std::vector<std::string> existing_watched(const config::Settings& settings) {
  std::vector<std::string> out;
  for (const auto& f : settings.watched_folders) {
    std::error_code ec;
    if (fs::is_directory(config::expand_home(f), ec)) {
      out.push_back(f);
    }
  }
  return out;
}

AppSession::AppSession(Host& host, Options options)
    : host_(host), app_dir_secured_(secure_app_dir_first()),
      settings_(options.settings ? options.settings : config::SettingsStore::load()),
      history_(options.history) {
  if (!history_) {
    journal::OpenedHistory opened = journal::open_history();
    history_ = std::move(opened.history);
    if (opened.damaged_copy) {
      history_notice_ = journal::damaged_history_text(*opened.damaged_copy);
    }
  }
  engines_ = std::make_shared<EngineBinding>(settings_, history_, options.reachable);
  run_options_ = std::make_shared<CurrentRunOptions>(settings_);
  runtime_ = std::make_unique<ServerRuntime>(
      settings_,
      [this](const std::string& state, const std::string& text) {
        host_.page_hook("__status", Json::array({Json{{"state", state}, {"text", text}}}));
      },
      options.runtime_timing);
  AppApi::Options api;
  api.settings = settings_;
  api.pacing = runtime_->policy();
  api.history = history_;
  api.host = &host_;
  api.engines = engines_;
  api.run_options = run_options_;
  api.settings_saved = [this] { restart_watch(); };
  api.renamed = [this](const std::vector<std::pair<std::string, std::string>>& pairs) {
    note_renamed(pairs);
  };
  notifier_ = std::make_unique<ReadyNotifier>(host_, settings_);
  api.run_ended = [this](const Json& done, const std::vector<std::string>& files) {
    if (!files.empty()) {
      notifier_->run_finished(fs::path(files.front()).parent_path().string(), done.value("ok", 0),
                              done.value("elapsed", 0.0));
    }
  };
  api.onboarded = [this] {
    if (!torn_down_ && !update_checked_.exchange(true)) {
      spawn("update-check", [this] { update_check(); });
    }
  };
  api_ = std::make_unique<AppApi>(api);
  ConfigPoll::Hooks poll_hooks;
  poll_hooks.restart_watch = [this] { restart_watch(); };
  poll_hooks.open_folder = [this](const std::string& folder) {
    host_.page_hook("__dropFolder", Json::array({folder}));
  };
  config_poll_ = std::make_unique<ConfigPoll>(settings_, std::move(poll_hooks));
}

AppSession::~AppSession() {
  teardown();
}

void AppSession::spawn(const char* name, std::function<void()> fn) {
  std::lock_guard lock(threads_lock_);
  if (torn_down_) {
    return;
  }
  threads_.emplace_back(name, [this, name, fn = std::move(fn)] {
    // Network waits on these threads end when the session closes.
    util::CancelScope scope([this] { return torn_down_.load(); });
    try {
      fn();
    } catch (const std::exception& e) {
      log()->warn("{} failed: {}", name, e.what());
    }
  });
}

void AppSession::start_services() {
  if (torn_down_ || services_started_.exchange(true)) {
    return;
  }
  runtime_->start();
  restart_watch();
  restore_watched_rows();
  std::lock_guard lock(services_lock_);
  if (!torn_down_) {
    config_poll_->start();
  }
}

void AppSession::start_services_in_background() {
  // Priming the watch reads every indexed path and lists every watched
  // folder: from the UI thread's page-loaded handler that would hold up the
  // first paint.
  spawn("services", [this] { start_services(); });
}

void AppSession::push_watch_state(const std::vector<std::string>& folders) {
  Json state;
  state["count"] = folders.size();
  state["folders"] = folders;
  host_.page_hook("__setWatchState", Json::array({state}));
}

void AppSession::restart_watch() {
  const config::SettingsSnapshot live = settings_->snapshot();
  // What the watch is built from: a save that changed neither leaves the
  // running watch (and the files it is settling) alone.
  std::string key = std::to_string(live->watch_poll_seconds);
  for (const auto& folder : existing_watched(*live)) {
    key += "\n" + folder;
  }
  std::unique_ptr<watch::WatchService> old;
  {
    std::lock_guard lock(watch_lock_);
    if (watch_ && watch_key_ == key && !torn_down_) {
      return;
    }
    old = std::move(watch_);
    watch_key_ = key;
  }
  if (old) {
    try {
      old->stop();
    } catch (const std::exception& e) {
      log()->debug("watch stop failed: {}", e.what());
    }
    old.reset();
  }
  if (torn_down_) {
    return;
  }
  const auto folders = existing_watched(*live);
  push_watch_state(folders);
  if (folders.empty()) {
    return;
  }
  auto engines = engines_;
  auto run_options = run_options_;
  auto service = std::make_unique<watch::WatchService>(
      settings_, nullptr, history_,
      [this](const std::vector<engine::RenameProposal>& proposals) {
        show_watched(api_->rename().add_watched(proposals), false);
      },
      [this](const std::string& text) {
        host_.page_hook("__setStatus", Json::array({text}));
        host_.page_hook("__watchBusy", Json::array({true}));
      },
      runtime_->policy(), [engines] { return engines->answering_engine(); },
      [run_options] { return run_options->get(); });
  const int primed = service->start(true);
  log()->info("watch: {} folder(s), {} existing file(s) primed", folders.size(), primed);
  std::lock_guard lock(watch_lock_);
  if (torn_down_) {
    service->stop(WATCH_STOP_SECONDS);
    return;
  }
  watch_ = std::move(service);
}

void AppSession::show_watched(const Json& rows, bool restored) {
  if (rows.empty()) {
    return;
  }
  Json payload{{"rows", rows}};
  if (restored) {
    payload["restored"] = true; // waiting since an earlier session, not new
  }
  host_.push("rename", "watched", payload);
  host_.page_hook("__watchBusy", Json::array({true}));
  if (!restored) {
    // News for someone working elsewhere, one notification per folder.
    std::map<std::string, int> per_folder;
    for (const auto& row : rows) {
      // Only proposals are news: skipped and failed files are not ready.
      if (row.value("ok", false) && !row.value("skipped", false)) {
        ++per_folder[fs::path(row.value("path", "")).parent_path().string()];
      }
    }
    for (const auto& [folder, count] : per_folder) {
      notifier_->watched_rows(folder, count);
    }
  }
}

void AppSession::restore_watched_rows() {
  const auto folders = existing_watched(*settings_->snapshot());
  if (folders.empty() || torn_down_) {
    return;
  }
  try {
    const std::vector<std::string> files = watch::analysed_awaiting_review(folders, *history_);
    if (files.empty()) {
      return;
    }
    engine::PlanOptions options;
    // The proposals were made before; the model, which may not even be
    // running yet, is asked nothing. A file changed since is left to the
    // user's next analysis.
    options.cached_only = true;
    options.should_stop = [this] { return torn_down_.load(); };
    // Named as the watch names them: with the current choices, each file
    // routed to a profile of its own.
    engine::RunOptions run = *run_options_->get();
    run.profile = engine::AUTO_PROFILE;
    const auto proposals =
        engines_->filing_engine()->plan(files, run, *settings_->snapshot(), options);
    if (torn_down_) {
      return;
    }
    const Json rows = api_->rename().add_watched(proposals);
    log()->info("watch: {} proposal(s) from an earlier session back for review", rows.size());
    show_watched(rows, true);
  } catch (const std::exception& e) {
    log()->warn("watch: earlier proposals could not be brought back: {}", e.what());
  }
}

void AppSession::note_renamed(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::lock_guard lock(watch_lock_);
  if (watch_) {
    watch_->note_renamed(pairs);
  }
}

void AppSession::page_loaded() {
  spawn("page-loaded", [this] { load_handlers(); });
}

void AppSession::page_ready() {
  // The inbox left from before the start is acted on once, when the page's
  // controllers (window.__dropFolder among them) can take what it asks.
  if (inbox_taken_.exchange(true)) {
    return;
  }
  spawn("inbox-drain", [this] { config_poll_->drain_inbox(); });
}

void AppSession::load_handlers() {
  const config::SettingsSnapshot s = settings_->snapshot();
  push_watch_state(existing_watched(*s));
  host_.page_hook("__setDensity", Json::array({s->compact_list}));
  if (!history_notice_.empty() && !history_notice_shown_.exchange(true)) {
    host_.page_hook("__setStatus", Json::array({history_notice_}));
  }
  if (!s->onboarded) {
    host_.page_hook("__showOnboarding", Json::array({api_->settings_api().onboarding_state()}));
  }
  // The first check waits for the welcome, which says it and lets it be
  // turned off first.
  if (!torn_down_ && s->onboarded && !update_checked_.exchange(true)) {
    spawn("update-check", [this] { update_check(); });
  }
}

void AppSession::update_check() {
  try {
    Json result = api_->settings_api().check_update(false);
    if (!result["update"].is_null() && !torn_down_) {
      host_.page_hook("__showUpdate", Json::array({result}));
    }
  } catch (const std::exception& e) {
    log()->debug("update check failed: {}", e.what());
  }
}

Json AppSession::call(const std::string& name, const nlohmann::json& args) {
  return api_->call(name, args);
}

void AppSession::teardown() {
  bool first = false;
  {
    // A poll being started on the services thread is either running when
    // it is stopped below or never starts.
    std::lock_guard lock(services_lock_);
    first = !torn_down_.exchange(true);
  }
  if (first) {
    // The poll goes first, so that no heartbeat is written after its file
    // was deleted and no inbox request opens a folder while closing.
    config_poll_->stop();
    std::error_code ec;
    fs::remove(config::heartbeat_path(), ec);
    api_->rename().shutdown();
    api_->search().shutdown();
    api_->settings_api().shutdown();
    std::unique_ptr<watch::WatchService> watch;
    {
      std::lock_guard lock(watch_lock_);
      watch = std::move(watch_);
    }
    if (watch) {
      try {
        watch->stop(WATCH_STOP_SECONDS);
      } catch (const std::exception& e) {
        log()->debug("watch stop failed: {}", e.what());
      }
    }
    // Asking the runtime to stop again is harmless.
    runtime_->stop();
    // The watch thread, told to stop, ends after the file in flight, whose
    // model request was abandoned.
    watch.reset();
    std::vector<util::OwnedThread> threads;
    {
      std::lock_guard lock(threads_lock_);
      threads.swap(threads_);
    }
    threads.clear(); // joins them
  }
  runtime_->stop();
}

} // namespace quillet::shell
