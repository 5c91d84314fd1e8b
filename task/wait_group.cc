#include "task/wait_group.h"

namespace quernfeld::task {

void WaitGroup::Add(int64_t n) {
  MutexLock lock(&mu_);
  count_ += n;
  // Notified under the lock: the waiter may free the group once it wakes.
  if (count_ == 0) zero_.SignalAll();
}

void WaitGroup::Wait() {
  MutexLock lock(&mu_);
  zero_.Wait(&mu_, [this]() REQUIRES(mu_) { return count_ == 0; });
}

}  // namespace quernfeld::task
