// Starting the process's long-lived threads.
#ifndef QUERNFELD_TASK_THREAD_H_
#define QUERNFELD_TASK_THREAD_H_

#include <functional>

#include "util/error.h"

namespace quernfeld::task {

// Runs `body` on a new detached thread named `name` (as top -H and profilers
// show it; at most 15 characters). The thread is never joined: it runs until
// the process ends. Fails when the system has no thread to give.
Error StartThread(const char* name, std::function<void()> body);

}  // namespace quernfeld::task

#endif  // QUERNFELD_TASK_THREAD_H_
