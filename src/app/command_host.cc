/*
 * Passes a session's pushes to whichever callback the command has set, and drops them when there
 * is none. A command's thread sleeps in `PushedRun::wait` until a push marks the run finished.
 */
#include "app/command_host.h"

#include <chrono>
#include <iostream>
#include <utility>

namespace quillet::app {

CommandHost::CommandHost(bool assume_yes) : CliHost(std::cerr, assume_yes) {}

void CommandHost::on_push(PushFn fn) {
  std::lock_guard lock(lock_);
  push_ = std::move(fn);
}

void CommandHost::push(const std::string& page, const std::string& event,
                       const shell::Json& payload) {
  // The callback is copied under the lock but called outside it, so it may call `on_push` itself
  // without deadlocking. One already copied can still run after being replaced.
  PushFn fn;
  {
    std::lock_guard lock(lock_);
    fn = push_;
  }
  if (fn) {
    fn(page, event, payload);
  }
}

void PushedRun::wait(const std::function<void()>& tick) {
  std::unique_lock lock(lock_);
  // The lock is released around `tick`, so pushes can update the run meanwhile. The timeout keeps
  // ticks coming without notifications.
  while (!finished_) {
    changed_.wait_for(lock, std::chrono::milliseconds(100));
    lock.unlock();
    tick();
    lock.lock();
  }
}

std::string text_of(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || j[key].is_null()) {
    return {};
  }
  return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
}

bool flag_of(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
}

} // namespace quillet::app
