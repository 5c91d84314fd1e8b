// Channel: a bounded first-in-first-out queue of signed 64-bit integers
// between one sender and one receiving coroutine, possibly on other threads.
//
// Send never waits: a full channel refuses the value. The receiver awaits
// Receive(executor); when it has to wait, the Send that brings its value
// posts the receiver's resumption to that executor instead of running it, so
// the sender (a transfer, inside the HTTP engine's callbacks) never runs the
// receiver's code. Thread-safe; never closed.
#ifndef QUERNFELD_TASK_CHANNEL_H_
#define QUERNFELD_TASK_CHANNEL_H_

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "task/task.h"
#include "util/mutex.h"

namespace quernfeld::task {

class Channel {
 public:
  explicit Channel(size_t capacity);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `v`; false, and nothing queued, when the channel is full.
  bool Send(int64_t v);

  // Takes the oldest value into `*v` without waiting; false when empty.
  bool TryReceive(int64_t* v);

  class ReceiveAwaiter {
   public:
    ReceiveAwaiter(Channel* ch, Executor* executor)
        : ch_(ch), executor_(executor) {}
    bool await_ready() { return ch_->TryReceive(&value_); }
    bool await_suspend(std::coroutine_handle<> h);
    int64_t await_resume() { return value_; }

   private:
    Channel* ch_;
    Executor* executor_;
    int64_t value_ = 0;
  };
  // co_await Receive(executor) gives the oldest value, waiting until there
  // is one; a receiver that had to wait is resumed on `executor`. Only one
  // coroutine may wait at a time.
  ReceiveAwaiter Receive(Executor* executor) {
    return ReceiveAwaiter(this, executor);
  }

 private:
  // Takes the oldest queued value into `*v`; false when none is.
  bool PopLocked(int64_t* v) REQUIRES(mu_);

  const size_t capacity_;
  Mutex mu_;
  // Queued values are values_[head_, end); storage is taken only once a
  // value has to wait, which a channel whose receiver keeps up, or one of a
  // download that waits for its name, never needs.
  std::vector<int64_t> values_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;
  // The waiting receiver, where its value goes and where it resumes.
  std::coroutine_handle<> waiter_ GUARDED_BY(mu_);
  int64_t* waiter_slot_ GUARDED_BY(mu_) = nullptr;
  Executor* waiter_executor_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace quernfeld::task

#endif  // QUERNFELD_TASK_CHANNEL_H_
