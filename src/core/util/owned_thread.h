#pragma once
// OwnedThread: a named thread that is joined by its owner, never detached
// and never left to end the program.

#include <exception>
#include <string>
#include <thread>
#include <utility>

namespace quillet::util {

// Runs a body on a thread of its own, named `name` (the first 15 bytes show
// in ps and top). An exception escaping the body is logged with the name and
// ends the thread only. Joins on destruction, on join() and before taking
// another thread by move-assignment. Move-only; one owner at a time.
class OwnedThread {
public:
  OwnedThread() noexcept = default;
  // Starts `body` (any callable, also a move-only one) at once; throws
  // std::system_error when no thread can start.
  template <typename Body>
  OwnedThread(std::string name, Body&& body)
      : name_(std::move(name)), thread_([name = name_, body = std::forward<Body>(body)]() mutable {
          name_this_thread(name);
          // An exception leaving a std::thread ends the program: a failed
          // background job is logged instead.
          try {
            body();
          } catch (...) {
            log_escaped_exception(name, std::current_exception());
          }
        }) {}
  ~OwnedThread();
  OwnedThread(OwnedThread&& other) noexcept = default;
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;

  // True while a thread is held that has not been joined.
  bool joinable() const noexcept { return thread_.joinable(); }
  // Waits for the body to return; does nothing when no thread is held. Must
  // not be called from the thread itself.
  void join();
  const std::string& name() const noexcept { return name_; }

private:
  static void name_this_thread(const std::string& name);
  static void log_escaped_exception(const std::string& name, std::exception_ptr error);

  std::string name_;
  std::thread thread_;
};

} // namespace quillet::util
