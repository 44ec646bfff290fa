#pragma once
// Window: the one native window (GTK 3 + WebKitGTK) hosting the shell
// document. It owns the shared Settings and History, the bridge, the model
// server runtime and the watch service, and is the only code that runs
// script in the page. Every native-to-page script goes through one guard
// that drops scripts sent before the page has loaded.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bridge.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace quillet::shell {
class ServerRuntime;
}
namespace quillet::watch {
class WatchService;
}

namespace quillet::platform {

// A fixed pool of worker threads for bridge calls (never the main thread).
class WorkerPool {
public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  void submit(std::function<void()> task);

private:
  std::mutex lock_; // guards tasks_ and stopping_
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Runs `fn` on the GTK main thread (at once when already there).
void run_on_main(std::function<void()> fn);

// The folder a drop opens: the first directory, else the folder of the
// first existing path, else nothing.
std::optional<std::string> folder_from(const std::vector<std::string>& paths);

class Window {
public:
  struct Options {
    bool debug = false;
  };
  explicit Window(Options options);
  ~Window();

  // Assembles the document and creates the native window (not yet shown).
  // Throws shell::ShellDocumentError.
  void create();
  void build_menu();
  void start_server();
  void restart_watch();

  // The guarded script call: dropped until the page has loaded.
  void js(const std::string& script);
  void push(const std::string& page, const std::string& event, const shell::Json& payload);
  void push_status(const std::string& state, const std::string& text);
  void push_status_text(const std::string& message);
  void push_watch_state(const std::vector<std::string>& folders);
  // Native dialogs, shown on the main thread while the calling worker waits.
  std::optional<std::string> pick_folder(const std::string& start);
  bool confirm(const std::string& title, const std::string& message);

  // Evaluates a script and returns its result as JSON text ("" on failure or
  // after `timeout` seconds). Waits for the page; never call on the main thread.
  std::string evaluate(const std::string& script, double timeout = 10.0);
  bool page_ready() const { return page_ready_; }
  void close();
  // Runs the teardown; harmless to call again.
  void teardown();

  shell::AppApi& api() { return *api_; }

private:
  template <typename T> T wait_unless_closed(std::future<T>& result, T if_closed);
  void on_page_loaded();
  // Stops and forgets the watch service, if one runs.
  void stop_watch();
  void handle_bridge_message(void* value, void* reply);
  void on_drop(const std::vector<std::string>& paths);
  void menu_action(const std::string& script);
  void about_or_help(const char* page_fn, const std::string& title, const std::string& text);

  Options options_;
  std::shared_ptr<config::Settings> settings_;
  std::shared_ptr<journal::History> history_;
  std::unique_ptr<shell::AppApi> api_;
  std::unique_ptr<shell::ServerRuntime> runtime_;
  std::mutex watch_lock_; // guards watch_; never held while calling into the page
  std::unique_ptr<watch::WatchService> watch_;
  std::unique_ptr<WorkerPool> pool_;

  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> page_ready_{false};
  std::atomic<bool> first_load_done_{false};
  std::atomic<bool> torn_down_{false};
  std::vector<std::thread> helpers_; // load handlers, update check
  std::mutex helpers_lock_;          // guards helpers_

  friend struct WindowCallbacks;
};

} // namespace quillet::platform
