// WaitGroup: a counter of running tasks that one thread can wait on until it
// is back at zero. Thread-safe.
#ifndef QUERNFELD_TASK_WAIT_GROUP_H_
#define QUERNFELD_TASK_WAIT_GROUP_H_

#include <cstdint>

#include "util/mutex.h"

namespace quernfeld::task {

class WaitGroup {
 public:
  void Add(int64_t n);
  void Done() { Add(-1); }
  // Returns once the counter is zero.
  void Wait();

 private:
  Mutex mu_;
  CondVar zero_;
  int64_t count_ GUARDED_BY(mu_) = 0;
};

}  // namespace quernfeld::task

#endif  // QUERNFELD_TASK_WAIT_GROUP_H_
