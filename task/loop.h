// Loop: an executor with a thread of its own, for tasks that must not run
// on an HTTP engine thread (where every wait would hold up all of its
// transfers). Made once, never destroyed while its thread runs.
#ifndef QUERNFELD_TASK_LOOP_H_
#define QUERNFELD_TASK_LOOP_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "task/task.h"
#include "util/error.h"

namespace quernfeld::task {

class Loop final : public Executor {
 public:
  // With a `batch` period, Post never wakes the thread: it looks at its
  // queue once per period instead. For closures that may run late, this
  // spares every poster a wake-up call.
  explicit Loop(std::chrono::milliseconds batch = std::chrono::milliseconds(0))
      : batch_(batch) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Starts the thread, which runs posted closures until the process ends.
  Error Start();
  void Post(std::function<void()> fn) override;

 private:
  void Run();

  const std::chrono::milliseconds batch_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
};

}  // namespace quernfeld::task

#endif  // QUERNFELD_TASK_LOOP_H_
