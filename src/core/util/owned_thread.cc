/*
 * Out-of-line half of a thread owner: the thread body labels itself and logs an exception it lets
 * escape, while destruction, assignment and explicit waiting all go through one join that
 * tolerates an empty holder.
 */
#include "core/util/owned_thread.h"

#include <pthread.h>

#include <stdexcept>

#include "core/util/log.h"

namespace quillet::util {

void OwnedThread::name_this_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void OwnedThread::log_escaped_exception(const std::string& name, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    logger("threads")->error("thread {} ended by an exception: {}", name, e.what());
  } catch (...) {
    logger("threads")->error("thread {} ended by an exception", name);
  }
}

OwnedThread::~OwnedThread() {
  join();
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread ends the program, so the old body is waited for first.
    join();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void OwnedThread::join() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

} // namespace quillet::util
