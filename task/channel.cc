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
      if (values_.size() >= capacity_) return false;
      values_.push_back(v);
    }
  }
  if (wake) executor->Post([wake] { wake.resume(); });
  return true;
}

bool Channel::TryReceive(int64_t* v) {
  MutexLock lock(&mu_);
  if (values_.empty()) return false;
  *v = values_.front();
  values_.pop_front();
  return true;
}

bool Channel::ReceiveAwaiter::await_suspend(std::coroutine_handle<> h) {
  MutexLock lock(&ch_->mu_);
  // A value may have come between await_ready and here.
  if (!ch_->values_.empty()) {
    value_ = ch_->values_.front();
    ch_->values_.pop_front();
    return false;
  }
  ch_->waiter_ = h;
  ch_->waiter_slot_ = &value_;
  ch_->waiter_executor_ = executor_;
  return true;
}

}  // namespace quernfeld::task
