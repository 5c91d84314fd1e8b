// Loop: an executor with a thread of its own, for tasks that must not run
// on an HTTP engine thread (where every wait would hold up all of its
// transfers). Made once, never destroyed while its thread runs.
#ifndef QUERNFELD_TASK_LOOP_H_
#define QUERNFELD_TASK_LOOP_H_

#include <chrono>
#include <deque>
#include <functional>

#include "task/task.h"
#include "util/error.h"
#include "util/mutex.h"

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
  Mutex mu_;
  CondVar ready_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
};

}  // namespace quernfeld::task

#endif  // QUERNFELD_TASK_LOOP_H_
