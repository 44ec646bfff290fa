/*
 * Keeps a per-thread stack of stop tests, linked through each scope's outer_, and lets blocking
 * work poll the innermost one.
 */
#include "core/util/cancel.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quillet::util {

namespace {
thread_local CancelScope* current_scope = nullptr;
// Points into the innermost live scope, so scopes must end in reverse order on the thread that
// made them.
thread_local const std::function<bool()>* current_test = nullptr;
} // namespace

CancelScope::CancelScope(std::function<bool()> should_stop)
    : should_stop_(std::move(should_stop)), outer_(current_scope) {
  current_scope = this;
  current_test = &should_stop_;
}

CancelScope::~CancelScope() {
  current_scope = outer_;
  current_test = outer_ ? &outer_->should_stop_ : nullptr;
}

bool cancel_requested() {
  try {
    return current_test && *current_test && (*current_test)();
  } catch (...) {
    return false;
  }
}

std::function<bool()> current_stop_test() {
  return current_test ? *current_test : std::function<bool()>();
}

bool sleep_unless_cancelled(double seconds) {
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::duration<double>(std::max(0.0, seconds));
  while (clock::now() < end) {
    if (cancel_requested()) {
      return false;
    }
    const auto left = std::chrono::duration<double>(end - clock::now()).count();
    // Slices of at most 0.05 s bound the delay before a stop is noticed: 0.12 s sleeps roughly
    // 0.05, 0.05 and 0.02.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(0.05, std::max(0.0, left))));
  }
  return !cancel_requested();
}

} // namespace quillet::util
