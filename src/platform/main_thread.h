#pragma once
// Getting work onto the GTK main thread, and waiting there for an answer
// from a worker thread.

#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace quillet::platform {

// Runs `fn` on the GTK main thread (queued; at once when the loop is idle).
void run_on_main(std::function<void()> fn);

// Starts `start` on the main thread with a one-shot `answer` callback, and
// waits on the calling (non-main) thread for the answer. Gives up with
// `fallback` when `give_up()` turns true (checked every 100 ms) or after
// `timeout` seconds (< 0: no limit). `answer` may be called later or never;
// calling it after the wait ended is harmless.
template <typename T>
T wait_on_main(std::function<void(std::function<void(T)> answer)> start, T fallback,
               const std::function<bool()>& give_up, double timeout = -1) {
  auto promise = std::make_shared<std::promise<T>>();
  auto answered = std::make_shared<std::atomic_flag>();
  std::future<T> result = promise->get_future();
  run_on_main([start = std::move(start), promise, answered] {
    start([promise, answered](T value) {
      if (!answered->test_and_set()) {
        promise->set_value(std::move(value));
      }
    });
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if ((give_up && give_up()) || (timeout >= 0 && std::chrono::steady_clock::now() > deadline)) {
      return fallback;
    }
  }
  return result.get();
}

} // namespace quillet::platform
