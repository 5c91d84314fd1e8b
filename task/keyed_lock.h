// KeyedLock: at most one holder per key, for coroutines. The others that ask
// for a key wait for it in the order they asked, without a thread of their
// own: the holder's Unlock hands the key to the first of them and posts its
// resumption to the executor it named, so that a long line of waiters is
// never resumed inside one another's stack. Thread-safe.
#ifndef QUERNFELD_TASK_KEYED_LOCK_H_
#define QUERNFELD_TASK_KEYED_LOCK_H_

#include <coroutine>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "task/task.h"

namespace quernfeld::task {

class KeyedLock {
 public:
  KeyedLock() = default;
  KeyedLock(const KeyedLock&) = delete;
  KeyedLock& operator=(const KeyedLock&) = delete;

  class LockAwaiter {
   public:
    LockAwaiter(KeyedLock* lock, std::string key, Executor* executor)
        : lock_(lock), key_(std::move(key)), executor_(executor) {}
    bool await_ready() { return lock_->TryLock(key_); }
    bool await_suspend(std::coroutine_handle<> h);
    void await_resume() {}

   private:
    KeyedLock* lock_;
    std::string key_;
    Executor* executor_;
  };

  // co_await Lock(key, executor) returns once the caller holds `key`; a
  // caller that had to wait is resumed on `executor`.
  LockAwaiter Lock(std::string key, Executor* executor) {
    return LockAwaiter(this, std::move(key), executor);
  }
  // Takes `key` when nobody holds it.
  bool TryLock(const std::string& key);
  // Lets go of `key`, which the caller holds: the next waiter takes it.
  void Unlock(const std::string& key);

 private:
  struct Waiter {
    std::coroutine_handle<> handle;
    Executor* executor;
  };
  std::mutex mu_;
  // The keys held, each with the callers waiting for it.
  std::unordered_map<std::string, std::deque<Waiter>> held_;
};

}  // namespace quernfeld::task

#endif  // QUERNFELD_TASK_KEYED_LOCK_H_
