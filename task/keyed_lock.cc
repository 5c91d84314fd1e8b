#include "task/keyed_lock.h"

#include <utility>

namespace quernfeld::task {

bool KeyedLock::TryLockHash(uint64_t key) {
  MutexLock lock(&mu_);
  return held_.try_emplace(key).second;
}

bool KeyedLock::LockAwaiter::await_suspend(std::coroutine_handle<> h) {
  MutexLock lock(&lock_->mu_);
  auto [it, taken] = lock_->held_.try_emplace(key_);
  // Let go of between await_ready and now: taken without waiting.
  if (taken) return false;
  it->second.push_back(Waiter{h, executor_});
  return true;
}

void KeyedLock::Unlock(std::string_view key) {
  Waiter next{};
  {
    MutexLock lock(&mu_);
    auto it = held_.find(Hash(key));
    if (it == held_.end()) return;
    if (it->second.empty()) {
      held_.erase(it);
      return;
    }
    // The key passes to the waiter as it is: nobody can take it between.
    next = it->second.front();
    it->second.pop_front();
  }
  next.executor->Post([h = next.handle] { h.resume(); });
}

}  // namespace quernfeld::task
