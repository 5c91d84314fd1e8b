#include "task/wait_group.h"

namespace quernfeld::task {

void WaitGroup::Add(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  // Notified under the lock: the waiter may free the group once it wakes.
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

}  // namespace quernfeld::task
