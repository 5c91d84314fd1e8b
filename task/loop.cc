/*
 * Runs posted closures in batches on one thread: Run swaps out the whole queue under the lock,
 * then calls them unlocked, so a closure may itself Post.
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
    MutexLock lock(&mu_);
    was_empty = queue_.empty();
    queue_.push_back(std::move(fn));
  }
  // Later posts need no signal, as Run takes the whole queue.
  if (was_empty && batch_.count() == 0) ready_.Signal();
}

void Loop::Run() {
  std::deque<std::function<void()>> batch;
  for (;;) {
    {
      MutexLock lock(&mu_);
      if (batch_.count() == 0) {
        ready_.Wait(&mu_, [this]() REQUIRES(mu_) { return !queue_.empty(); });
      } else {
        ready_.WaitFor(&mu_, batch_);
      }
      batch.swap(queue_);
    }
    for (auto& fn : batch) fn();
    batch.clear();
  }
}

}  // namespace quernfeld::task
