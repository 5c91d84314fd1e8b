/*
 * Runs posted closures on one thread, in the order posted: Post appends to the queue under the
 * lock, and Run swaps the whole queue out.
 */
#include "task/loop.h"

#include "task/thread.h"

namespace quernfeld::task {

Error Loop::Start() {
  return StartThread("tasks", [this] { Run(); });
}

void Loop::Post(std::function<void()> fn) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> lock(mu_);
    was_empty = queue_.empty();
    queue_.push_back(std::move(fn));
  }
  if (was_empty && batch_.count() == 0) ready_.notify_one();
}

void Loop::Run() {
  std::deque<std::function<void()>> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (batch_.count() == 0) {
        ready_.wait(lock, [this] { return !queue_.empty(); });
      } else {
        ready_.wait_for(lock, batch_);
      }
      batch.swap(queue_);
    }
    // Runs with the lock released, so a closure may Post to this loop; what it posts waits for the
    // next round.
    for (auto& fn : batch) fn();
    batch.clear();
  }
}

}  // namespace quernfeld::task
