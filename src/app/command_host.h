#pragma once
// What every command of quillet-cli shares around its app session: the
// headless host that hands the session's pushes to the command, the wait for
// a run that reports through pushes, and reading the page's answers.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/cli_host.h"

namespace quillet::app {

using Json = nlohmann::ordered_json;

// A headless host for the commands: pushes go to the command, page hooks
// (status pill, watch indicator) have nobody to show them.
class CommandHost : public CliHost {
public:
  using PushFn = std::function<void(const std::string& page, const std::string& event,
                                    const shell::Json& payload)>;
  explicit CommandHost(bool assume_yes);

  // Sends the pushes from now on to `fn` (none with nullptr). Thread-safe.
  void on_push(PushFn fn);
  void push(const std::string& page, const std::string& event, const shell::Json& payload) override;
  void page_hook(const std::string&, const shell::Json&) override {}

private:
  std::mutex lock_; // guards push_
  PushFn push_;
};

// What a command's waiting thread shares with the pushes of its run: the
// pushes set `finished_` under `lock_` and notify `changed_`.
class PushedRun {
public:
  // Waits for the end of the run, calling `tick` every tenth of a second.
  void wait(const std::function<void()>& tick);

protected:
  std::mutex lock_; // guards finished_ and the members of the subclass
  std::condition_variable changed_;
  bool finished_ = false;
};

// The text at `key` of a page answer ("" when absent or null; other values
// as JSON text).
std::string text_of(const Json& j, const char* key);

// True when `key` of a page answer is the boolean true.
bool flag_of(const Json& j, const char* key);

} // namespace quillet::app
