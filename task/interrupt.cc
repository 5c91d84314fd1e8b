#include "task/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "task/thread.h"

namespace quernfeld {
namespace {

std::atomic<bool> end_taken{false};

bool Ignored(int sig) {
  struct sigaction action;
  return sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

bool ClaimEnd() { return !end_taken.exchange(true); }

void AwaitOtherEnd() {
  // The other end is an _exit or a signal that kills the process.
  for (;;) pause();
}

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
        // The run has finished whole and is ending with status 0: nothing
        // is left to save, and no entry may tell otherwise.
        if (!ClaimEnd()) AwaitOtherEnd();
        handler(sig);
        // Dies of the signal, now at its default action and unblocked here.
        raise(sig);
        _exit(128 + sig);
      });
  if (!err.ok()) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

}  // namespace quernfeld
