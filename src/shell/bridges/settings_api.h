#pragma once
// The Settings page bridge and the first-run welcome: the page's choices and
// their saving (each write names the fields it saves), the model download
// with its progress pushes, the embedding and update status, and the
// file-manager actions.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "core/server/model_registry.h"
#include "core/util/owned_thread.h"
#include "shell/bridges/page_bridge.h"
#include "shell/services/file_manager_actions.h"

namespace quillet::shell {

// What "Check now" says when the release feed gave no answer: only a real
// answer may say that this version is the newest.
inline constexpr const char* UPDATE_OFFLINE_TEXT =
    "Couldn't check for updates \u2014 no connection";
inline constexpr const char* UPDATE_UNREADABLE_TEXT =
    "Couldn't check for updates \u2014 the release feed gave no readable answer";

// An update check that got no answer from the feed; what() is the sentence
// for the user.
class UpdateCheckFailed : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class SettingsApi : public PageBridge {
public:
  SettingsApi(BridgeContext context, PagePushFn push, std::function<void()> on_saved);
  // Runs shutdown().
  ~SettingsApi() override;
  std::vector<std::pair<std::string, Operation>> operations() override;

  Json bootstrap();
  Json corrections();
  Json clear_corrections();
  // Asks Ollama (the fallback endpoint, 6 s) which models it has pulled.
  Json embed_status();
  Json model_status();
  // {needed, model, appName, updateCheck, updateHost}: what the welcome says,
  // the update check's switch and the host it asks among them.
  Json onboarding_state();
  // Ends the welcome: saves onboarded and, when given, whether to check for
  // updates, then tells the context's onboarded hook (the session makes its
  // first update check then, never before the user could say no).
  Json finish_onboarding(std::optional<bool> check_updates = std::nullopt);
  // Starts the model download on its own thread; "download" events report
  // progress and the end. Refused while one runs or after shutdown().
  Json download_model();
  // Asks a running download to stop; its partial file stays for a resume.
  Json cancel_download();
  Json update_state();
  Json set_update_check(bool on);
  // Runs the update check (force skips the throttle and the skipped
  // version), saves last_update_check alone, returns {ok, current, update}.
  // Throws UpdateCheckFailed when the feed could not be reached or gave no
  // readable answer.
  Json check_update(bool force = false);
  Json skip_update(const std::string& version);
  // Opens https links only.
  Json open_external(const std::string& url);
  Json set_compact(bool on);
  // The folder picker from the home folder; "" when cancelled.
  std::string choose_watch_folder();
  std::string choose_output_folder();
  Json quick_action_status();
  // Runs both installers (30 s each) and reports the outcome.
  Json install_quick_action();
  // Saves the page's fields (see the page's payload keys); throws
  // std::invalid_argument for a payload of the wrong shape.
  Json save(const nlohmann::json& payload);

  // The window theme the user chose: "system", "light" or "dark", kept in
  // ~/.corvane/theme.json ("system" when never chosen or unreadable).
  static Json theme();
  // Remembers the choice and tells the theme hook. Throws util::OsError when
  // the file cannot be written.
  Json set_theme(const std::string& mode);
  // Called with the mode after every set_theme, from the calling thread: the
  // window sets its toolkit's dark preference from it.
  void set_theme_hook(std::function<void(const std::string& mode)> hook);

  // Stops a running download and waits for its thread; later downloads are
  // refused. Harmless to call again.
  void shutdown();
  bool downloading() const { return downloading_; }

  // The model this bridge reports and downloads (the registry's default
  // unless replaced, as tests do with a small one). Call before any use.
  void set_model(server::ModelSpec spec) { spec_ = std::move(spec); }
  const server::ModelSpec& model() const { return spec_; }

private:
  void run_download();

  BridgeContext ctx_;
  PagePushFn push_;
  std::function<void()> on_saved_;
  server::ModelSpec spec_;
  std::atomic<bool> downloading_{false};
  std::atomic<bool> cancel_download_{false};
  std::atomic<bool> shut_down_{false};
  std::mutex download_thread_lock_; // guards download_thread_
  util::OwnedThread download_thread_;
  std::mutex theme_lock_; // guards theme_hook_
  std::function<void(const std::string&)> theme_hook_;
};

} // namespace quillet::shell
