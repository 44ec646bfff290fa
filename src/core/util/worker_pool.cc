/*
 * Tasks wait in one deque under lock_, and each thread loops taking the front one and running it
 * unlocked, counted in busy_ until it ends so that drain() can tell when the pool is idle.
 */
#include "core/util/worker_pool.h"

#include "core/util/log.h"

namespace quillet::util {

WorkerPool::WorkerPool(int threads, std::string name) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back(name, [this] {
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock lock(lock_);
          ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
          // The wait ends without a task only when the pool is stopping, so an empty queue means
          // return.
          if (tasks_.empty()) {
            return;
          }
          task = std::move(tasks_.front());
          tasks_.pop_front();
          // Counted under the same lock as the pop, or drain() could see an empty queue and zero
          // busy threads while this task has yet to run.
          ++busy_;
        }
        try {
          task();
        } catch (const std::exception& e) {
          logger("worker_pool")->warn("background task failed: {}", e.what());
        }
        {
          std::lock_guard lock(lock_);
          --busy_;
        }
        idle_.notify_all();
      }
    });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
    tasks_.clear();
  }
  ready_.notify_all();
  threads_.clear();
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(lock_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void WorkerPool::drain() {
  std::unique_lock lock(lock_);
  idle_.wait(lock, [&] { return tasks_.empty() && busy_ == 0; });
}

} // namespace quillet::util
