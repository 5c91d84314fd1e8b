// Channel: a bounded first-in-first-out queue of signed 64-bit integers
// between one sender and one receiving coroutine.
//
// Send never waits: a full channel refuses the value. The receiver awaits
// Receive(); when it has to wait, the Send that brings its value posts its
// resumption to the channel's executor instead of running it inline, so the
// sender (a transfer, inside the HTTP engine's callbacks) never runs the
// receiver's code. Thread-safe; never closed.
#ifndef QUERNFELD_TASK_CHANNEL_H_
#define QUERNFELD_TASK_CHANNEL_H_

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "task/task.h"

namespace quernfeld::task {

class Channel {
 public:
  // `executor` resumes a waiting receiver and must outlive the channel.
  Channel(size_t capacity, Executor* executor);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `v`; false, and nothing queued, when the channel is full.
  bool Send(int64_t v);

  // Takes the oldest value into `*v` without waiting; false when empty.
  bool TryReceive(int64_t* v);

  class ReceiveAwaiter {
   public:
    explicit ReceiveAwaiter(Channel* ch) : ch_(ch) {}
    bool await_ready() { return ch_->TryReceive(&value_); }
    bool await_suspend(std::coroutine_handle<> h);
    int64_t await_resume() { return value_; }

   private:
    Channel* ch_;
    int64_t value_ = 0;
  };
  // co_await Receive() gives the oldest value, waiting until there is one.
  // Only one coroutine may wait at a time.
  ReceiveAwaiter Receive() { return ReceiveAwaiter(this); }

 private:
  const size_t capacity_;
  Executor* const executor_;
  std::mutex mu_;
  std::deque<int64_t> values_;
  // The waiting receiver and where its value goes.
  std::coroutine_handle<> waiter_;
  int64_t* waiter_slot_ = nullptr;
};

}  // namespace quernfeld::task

#endif  // QUERNFELD_TASK_CHANNEL_H_
