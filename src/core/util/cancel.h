#pragma once
// Cancellation of long calls on one thread. Work that may block for long (an
// HTTP exchange with a slow model, a retry pause) asks `cancel_requested()`
// now and then; the code that started the work installs the stop test with a
// CancelScope on the thread that runs it.

#include <functional>

namespace quillet::util {

// Installs `should_stop` as this thread's stop test for the scope's life;
// scopes nest (the innermost wins; an empty function never stops).
class CancelScope {
public:
  explicit CancelScope(std::function<bool()> should_stop);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

private:
  std::function<bool()> should_stop_;
  CancelScope* outer_;
};

// True when the innermost scope of this thread asks to stop. Never throws.
bool cancel_requested();

// A copy of this thread's innermost stop test (empty when none), to install
// on threads that do this thread's work.
std::function<bool()> current_stop_test();

// Sleeps up to `seconds`, waking early when cancel_requested() turns true.
// Returns false when woken by a stop.
bool sleep_unless_cancelled(double seconds);

} // namespace quillet::util
