/*
 * Hands each value either straight to a waiting receiver or into a queue, choosing under one
 * mutex. Both receiving paths go through PopLocked, and await_suspend registers a waiter only when
 * the queue is empty.
 */
#include "task/channel.h"

namespace quernfeld::task {

Channel::Channel(size_t capacity) : capacity_(capacity) {}

bool Channel::Send(int64_t v) {
  std::coroutine_handle<> wake;
  Executor* executor = nullptr;
  {
    MutexLock lock(&mu_);
    if (waiter_) {
      // The queue is empty while someone waits: hand the value over.
      *waiter_slot_ = v;
      wake = std::exchange(waiter_, {});
      executor = waiter_executor_;
      waiter_slot_ = nullptr;
    } else {
      // Slots before head_ are already taken and do not count: with capacity 2, three stored
      // values and head_ at 1, two are queued and this one is refused.
      if (values_.size() - head_ >= capacity_) return false;
      values_.push_back(v);
    }
  }
  if (wake) executor->Post([wake] { wake.resume(); });
  return true;
}

bool Channel::PopLocked(int64_t* v) {
  if (head_ == values_.size()) return false;
  *v = values_[head_++];
  if (head_ == values_.size()) {
    values_.clear();
    head_ = 0;
  }
  return true;
}

bool Channel::TryReceive(int64_t* v) {
  MutexLock lock(&mu_);
  return PopLocked(v);
}

bool Channel::ReceiveAwaiter::await_suspend(std::coroutine_handle<> h) {
  MutexLock lock(&ch_->mu_);
  // A value may have come between await_ready and here.
  if (ch_->PopLocked(&value_)) return false;
  ch_->waiter_ = h;
  ch_->waiter_slot_ = &value_;
  ch_->waiter_executor_ = executor_;
  return true;
}

}  // namespace quernfeld::task
