/*
 * Starts a detached thread that names itself before it runs the body, and turns the
 * std::system_error of a failed start into an Error.
 */
#include "task/thread.h"

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>

namespace quernfeld::task {

Error StartThread(const char* name, std::function<void()> body) {
  try {
    // Only the pointer is captured, so `name` must stay valid until the thread has named itself,
    // as a string literal does.
    std::thread([name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), name);
      body();
    }).detach();
  } catch (const std::system_error& err) {
    return Error::Msg(std::string("starting the ") + name +
                      " thread: " + err.what());
  }
  return Error();
}

}  // namespace quernfeld::task
