#pragma once
// The headless host of quillet-cli: pushes and page hooks are written as JSON
// lines, folder picks are answered absent, file picks by the answers queued
// with answer_file_pick (in a session, a line {"pick_file": PATH}),
// confirmations come from --yes,
// and the Trash, default application and file manager are reached through
// GIO and D-Bus as in the window.

#include <deque>
#include <functional>
#include <mutex>
#include <ostream>

#include "shell/host.h"

namespace quillet::app {

class CliHost : public shell::Host {
public:
  // Writes its lines to `out` (whole lines, never interleaved); confirms
  // every question when `assume_yes`.
  CliHost(std::ostream& out, bool assume_yes);

  void push(const std::string& page, const std::string& event, const shell::Json& payload) override;
  void page_hook(const std::string& name, const shell::Json& args) override;
  std::optional<std::string> pick_folder(const std::string& start) override;
  // The oldest answer queued, or absent (cancelled) when none is. Thread-safe.
  std::optional<std::string> pick_file(const std::string& title, const std::string& start) override;
  bool confirm(const std::string& title, const std::string& message) override;
  std::string open_uri(const std::string& uri) override;
  std::string reveal(const std::string& path) override;
  std::string trash(const std::string& path) override;
  void copy_text(const std::string& text) override;
  void run_on_ui(std::function<void()> fn) override;

  // Writes one JSON line. Thread-safe.
  void emit(const nlohmann::ordered_json& line);
  // Queues the answer of a later file chooser: a path, or absent for a
  // cancel. Thread-safe.
  void answer_file_pick(std::optional<std::string> path);

private:
  std::ostream& out_;
  bool assume_yes_;
  std::mutex out_lock_;  // keeps lines whole
  std::mutex pick_lock_; // guards file_picks_
  std::deque<std::optional<std::string>> file_picks_;
};

} // namespace quillet::app
