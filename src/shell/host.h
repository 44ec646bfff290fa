#pragma once
// Host: what only the desktop can do, asked for by the UI-free session and
// its page bridges. The window implements it with GTK/GIO, quillet-cli
// headless, tests with a recording host. Every call may come from any thread.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillet::shell {

using Json = nlohmann::ordered_json;

class Host {
public:
  virtual ~Host() = default;

  // Delivers one tagged event to the page; an absent payload is an empty map.
  virtual void push(const std::string& page, const std::string& event, const Json& payload) = 0;
  // Calls the page's global hook `window.{name}` with `args` when the page
  // defines it (window.__status, window.__setWatchState, …); dropped before
  // the page has loaded.
  virtual void page_hook(const std::string& name, const Json& args) = 0;
  // A folder chosen by the user, starting at `start`; absent when cancelled
  // or when no one can answer. Blocks the calling (non-UI) thread.
  virtual std::optional<std::string> pick_folder(const std::string& start) = 0;
  // A file chosen by the user in a chooser titled `title`, starting in the
  // folder `start`; absent when cancelled or when no one can answer (the
  // default). Blocks the calling (non-UI) thread.
  virtual std::optional<std::string> pick_file(const std::string& title, const std::string& start) {
    (void)title;
    (void)start;
    return std::nullopt;
  }
  // True while Quillet's window is shown and has the focus (always, for a
  // host without a window).
  virtual bool window_active() { return true; }
  // Shows a desktop notification whose action opens the Rename page; a later
  // one with the same `id` replaces it. Without a desktop it goes nowhere.
  virtual void notify(const std::string& id, const std::string& title, const std::string& body) {
    (void)id;
    (void)title;
    (void)body;
  }
  // OK/Cancel; true for OK. Blocks the calling (non-UI) thread.
  virtual bool confirm(const std::string& title, const std::string& message) = 0;
  // Opens a URI (https link or file URI) in its default application. Returns
  // an error text, empty on success.
  virtual std::string open_uri(const std::string& uri) = 0;
  // Shows the file selected in the file manager (or opens its folder).
  // Returns an error text, empty on success.
  virtual std::string reveal(const std::string& path) = 0;
  // Moves the file to the freedesktop Trash. Returns an error text in the
  // "[Errno N] text: 'path'" form, empty on success.
  virtual std::string trash(const std::string& path) = 0;
  // Puts `text` on the clipboard, where it stays after the call.
  virtual void copy_text(const std::string& text) = 0;
  // Runs `fn` on the UI thread (at once, on the calling thread, when the host
  // has none).
  virtual void run_on_ui(std::function<void()> fn) = 0;
};

// A host that does nothing: pushes and hooks vanish, picks are absent,
// confirmations false, file actions refused.
class NullHost : public Host {
public:
  void push(const std::string&, const std::string&, const Json&) override {}
  void page_hook(const std::string&, const Json&) override {}
  std::optional<std::string> pick_folder(const std::string&) override { return std::nullopt; }
  bool confirm(const std::string&, const std::string&) override { return false; }
  std::string open_uri(const std::string&) override { return "no desktop to open it with"; }
  std::string reveal(const std::string&) override { return "no file manager to show it in"; }
  std::string trash(const std::string&) override { return "no Trash is available"; }
  void copy_text(const std::string&) override {}
  void run_on_ui(std::function<void()> fn) override { fn(); }
};

} // namespace quillet::shell
