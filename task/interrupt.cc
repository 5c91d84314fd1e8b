#include "task/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "task/thread.h"

namespace quernfeld {

const std::initializer_list<int> kEndingSignals = {
    SIGHUP,    SIGINT,  SIGUSR1, SIGUSR2, SIGALRM, SIGTERM,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
    SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGXCPU,
};

namespace {

std::atomic<bool> end_taken{false};

bool Ignored(int sig) {
  struct sigaction action;
  return sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// Gives back the end that a signal's answer took and did not use.
void ReturnEnd() {
  end_taken.store(false);
  end_taken.notify_all();
}

}  // namespace

bool ClaimEnd() { return !end_taken.exchange(true); }

void TakeEnd() {
  while (!ClaimEnd()) end_taken.wait(true);
}

void AwaitOtherEnd() {
  // The other end is an _exit or a signal that kills the process.
  for (;;) pause();
}

Error WatchInterrupts(InterruptHandler handler) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndingSignals) {
    if (!Ignored(sig)) sigaddset(&set, sig);
  }
  if (sigisemptyset(&set)) return Error();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  Error err =
      task::StartThread("interrupt", [set, handler = std::move(handler)] {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) return;
        // The run has finished whole and is ending with status 0: nothing
        // is left to save, and no entry may tell otherwise. The signal stays
        // pending, blocked everywhere, until the process ends.
        if (!ClaimEnd()) AwaitOtherEnd();
        // This thread alone lets the signals in again, with their default
        // effect, so that a second one ends the process even while the answer
        // to the first one is stuck (in a write to a standard error that nobody
        // reads, say), or while the finished run is.
        for (int s : kEndingSignals) {
          if (sigismember(&set, s)) signal(s, SIG_DFL);
        }
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        if (!handler(sig)) {
          // Every download had ended: the run ends as it would have.
          ReturnEnd();
          AwaitOtherEnd();
        }
        // Dies of the signal, now at its default action and unblocked here.
        raise(sig);
        _exit(128 + sig);
      });
  if (!err.ok()) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

}  // namespace quernfeld
