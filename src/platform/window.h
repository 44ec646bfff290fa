#pragma once
// Window: the one native window (GTK 3 + WebKitGTK) hosting the shell
// document, and the desktop host of the app session. It runs every script in
// the page through one guard that drops scripts sent before the page has
// loaded; everything that is not GTK work belongs to the session.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config/version.h"
#include "platform/menu.h"

// The desktop application id: the desktop entry's, the icon's and the
// AppStream metainfo's name.
#include "shell/call_dispatcher.h"
#include "shell/host.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkClipboard GtkClipboard;
typedef struct _WebKitWebView WebKitWebView;

namespace quillet::shell {
class AppSession;
}

namespace quillet::platform {

class Window : public shell::Host {
public:
  struct Options {
    bool debug = false;
  };
  explicit Window(Options options);
  ~Window() override;

  // The session whose page calls the window serves, and whose load handlers
  // run when the page has loaded. Set once, before the event loop runs.
  void attach(shell::AppSession* session) { session_ = session; }

  // Runs `fn` on the main thread once the page has loaded (at most once).
  // Set before the event loop runs.
  void after_load(std::function<void()> fn) { after_load_ = std::move(fn); }

  // Assembles the document, creates the native window (not yet shown) with
  // its menu bar, and starts loading the page at `zoom_level`. Throws
  // shell::ShellDocumentError.
  void create(double zoom_level);
  // Shows the window create() made.
  void show();

  // shell::Host, callable from any thread.
  void push(const std::string& page, const std::string& event, const shell::Json& payload) override;
  void page_hook(const std::string& name, const shell::Json& args) override;
  std::optional<std::string> pick_folder(const std::string& start) override;
  std::optional<std::string> pick_file(const std::string& title, const std::string& start) override;
  bool window_active() override { return active_.load(); }
  void notify(const std::string& id, const std::string& title, const std::string& body) override;
  bool confirm(const std::string& title, const std::string& message) override;
  std::string open_uri(const std::string& uri) override;
  std::string reveal(const std::string& path) override;
  std::string trash(const std::string& path) override;
  void copy_text(const std::string& text) override;
  void run_on_ui(std::function<void()> fn) override;

  // Evaluates a script and returns its result as JSON text ("" on failure or
  // after `timeout` seconds). Waits for the page; never call on the main thread.
  std::string evaluate(const std::string& script, double timeout = 10.0);
  // Waits up to `timeout` seconds for the page to say it is ready (its views
  // mounted, its own start-up done); false when it did not, or the window
  // closed first. Never on the main thread.
  bool wait_ready(double timeout);
  // Hides the window at once and leaves the event loop; the caller tears the
  // session down afterwards. Any thread.
  void close();
  // Hands a folder to the page as a drop (the Rename page loads and analyses
  // it); before the page is ready, once it is. Main thread.
  void open_folder(const std::string& folder);
  // Brings the window to the front. Main thread.
  void present();
  // Follows the user's theme choice ("system", "light" or "dark") in the
  // GTK parts of the window too: menu bar and dialogs. Any thread.
  void set_theme(const std::string& mode);
  // Registers the window with the desktop application that owns the process.
  void set_application(void* gtk_application);

  // The page's zoom level (1.0 is actual size), as WebKit draws it. Any thread.
  double zoom() const { return zoom_; }
  // One step larger (+1) or smaller (-1) on the usual scale from 50 % to
  // 300 %, or back to actual size (0); the level is kept in the settings.
  // Main thread.
  void zoom_step(int step);

  // For the self-test, from a thread other than the main thread; each waits
  // for the main thread and answers false when the window is gone.
  // Runs the window's accelerator `accel` (gtk_accelerator_parse syntax) as
  // the key press would.
  bool press_accelerator(const std::string& accel);
  // Picks the item `item` of the menu `menu` (labels without mnemonics).
  bool pick_menu_item(const std::string& menu, const std::string& item);
  // Whether the web view has the keyboard focus.
  bool page_has_focus();
  // How many other windows of the application are showing (dialogs).
  int dialogs_shown();

  // True once the window was closed or destroyed.
  bool closed() const { return closed_; }
  // Ends the page calls in flight (their model requests and dialogs give up)
  // and waits for them; later calls are refused. Call before the session
  // goes away. Not on a bridge worker.
  void finish_calls();

private:
  // The guarded script call: dropped until the page has loaded.
  void js(const std::string& script);
  void on_page_loaded();
  // The page's "ready" message: folders handed over meanwhile go to it now.
  void on_page_ready();
  // With timing laps on: the page's own navigation and paint timings.
  void lap_page_timing();
  void handle_bridge_message(void* value, void* reply);
  void on_drop(const std::vector<std::string>& paths);
  void page_action(const std::string& action);
  void show_about();
  // Asks the page to show its own panel (`page_fn`); when it cannot, runs
  // `native` instead.
  void page_panel_or(const char* page_fn, std::function<void()> native);
  void show_native_about();
  void apply_zoom(double level);

  Options options_;
  shell::AppSession* session_ = nullptr;
  std::unique_ptr<shell::CallDispatcher> dispatcher_; // the page's calls
  MenuCommands menu_;
  std::function<void(const std::vector<std::string>&)> drop_handler_;

  GtkWidget* window_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<double> zoom_{1.0};
  std::atomic<bool> loaded_{false}; // the document has loaded: scripts may run
  std::atomic<bool> page_ready_{false};
  std::mutex ready_lock_; // orders page_ready_ against wait_ready()
  std::condition_variable ready_changed_;
  std::atomic<bool> first_load_done_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> active_{true};           // shown and focused; kept by "notify::is-active"
  std::vector<std::string> pending_folders_; // main thread only
  std::function<void()> after_load_;         // main thread only

  friend struct WindowCallbacks;
};

} // namespace quillet::platform
