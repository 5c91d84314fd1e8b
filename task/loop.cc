#include "task/loop.h"

#include <system_error>
#include <thread>

namespace quernfeld::task {

Error Loop::Start() {
  try {
    std::thread(&Loop::Run, this).detach();
  } catch (const std::system_error& err) {
    return Error::Msg(std::string("starting a task thread: ") + err.what());
  }
  return Error();
}

void Loop::Post(std::function<void()> fn) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> lock(mu_);
    was_empty = queue_.empty();
    queue_.push_back(std::move(fn));
  }
  if (was_empty) ready_.notify_one();
}

void Loop::Run() {
  std::deque<std::function<void()>> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      ready_.wait(lock, [this] { return !queue_.empty(); });
      batch.swap(queue_);
    }
    for (auto& fn : batch) fn();
    batch.clear();
  }
}

}  // namespace quernfeld::task
