#include "util/interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

#include "task/thread.h"

namespace quernfeld {
namespace {

bool Ignored(int sig) {
  struct sigaction action;
  return sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

Error WatchInterrupts(InterruptHandler handler) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM}) {
    if (!Ignored(sig)) sigaddset(&set, sig);
  }
  if (sigisemptyset(&set)) return Error();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  Error err =
      task::StartThread("interrupt", [set, handler = std::move(handler)] {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) return;
        // This thread alone lets the signals in again, with their default
        // effect, so that a second one ends the process even while the answer
        // to the first one is stuck (in a write to a standard error that nobody
        // reads, say).
        for (int s : {SIGINT, SIGTERM}) {
          if (sigismember(&set, s)) signal(s, SIG_DFL);
        }
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        handler(sig);
      });
  if (!err.ok()) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

}  // namespace quernfeld
