// KeyedLock: at most one holder per key, for coroutines. The others that ask
// for a key wait for it in the order they asked, without a thread of their
// own: the holder's Unlock hands the key to the first of them and posts its
// resumption to the executor it named, so that a long line of waiters is
// never resumed inside one another's stack. Thread-safe.
#ifndef QUERNFELD_TASK_KEYED_LOCK_H_
#define QUERNFELD_TASK_KEYED_LOCK_H_

#include <coroutine>
#include <cstdint>
#include <list>
#include <string_view>
#include <unordered_map>

#include "task/task.h"
#include "util/mutex.h"

namespace quernfeld::task {

class KeyedLock {
 public:
  KeyedLock() = default;
  KeyedLock(const KeyedLock&) = delete;
  KeyedLock& operator=(const KeyedLock&) = delete;

  class LockAwaiter {
   public:
    LockAwaiter(KeyedLock* lock, uint64_t key, Executor* executor)
        : lock_(lock), key_(key), executor_(executor) {}
    bool await_ready() { return lock_->TryLockHash(key_); }
    bool await_suspend(std::coroutine_handle<> h);
    void await_resume() {}

   private:
    KeyedLock* lock_;
    uint64_t key_;
    Executor* executor_;
  };

  // co_await Lock(key, executor) returns once the caller holds `key`; a
  // caller that had to wait is resumed on `executor`. Keys are told apart
  // by their hashes: two keys of one hash take turns, which costs a wait
  // and nothing else.
  LockAwaiter Lock(std::string_view key, Executor* executor) {
    return LockAwaiter(this, Hash(key), executor);
  }
  // Takes `key` when nobody holds it.
  bool TryLock(std::string_view key) { return TryLockHash(Hash(key)); }
  // Lets go of `key`, which the caller holds: the next waiter takes it.
  void Unlock(std::string_view key);

 private:
  struct Waiter {
    std::coroutine_handle<> handle;
    Executor* executor;
  };
  static uint64_t Hash(std::string_view key) {
    return std::hash<std::string_view>()(key);
  }
  bool TryLockHash(uint64_t key);

  Mutex mu_;
  // The keys held, each with the callers waiting for it; a list, which
  // allocates nothing while empty, as it is for nearly every key.
  std::unordered_map<uint64_t, std::list<Waiter>> held_ GUARDED_BY(mu_);
};

}  // namespace quernfeld::task

#endif  // QUERNFELD_TASK_KEYED_LOCK_H_
