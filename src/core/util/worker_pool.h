#pragma once
// WorkerPool: a fixed set of named threads running submitted tasks in order
// of submission. Used for page calls, which must never run on the UI thread
// and may block (a dialog, a model reply).

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/util/owned_thread.h"

namespace quillet::util {

class WorkerPool {
public:
  // Starts `threads` threads named `name` (at most 15 characters show).
  WorkerPool(int threads, std::string name);
  // Drops the tasks not yet started and waits for the running ones.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; a task that throws is logged and forgotten. Thread-safe.
  void submit(std::function<void()> task);
  // Waits until every queued and running task has finished.
  void drain();

private:
  std::mutex lock_; // guards tasks_, busy_ and stopping_
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  int busy_ = 0;
  bool stopping_ = false;
  std::vector<OwnedThread> threads_;
};

} // namespace quillet::util
