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

// The signals the interrupt thread watches, set before its handler runs.
sigset_t watched;

}  // namespace

void LetSecondSignalEnd() {
  for (int s : kEndingSignals) {
    if (sigismember(&watched, s)) signal(s, SIG_DFL);
  }
  pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
}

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
        // The signals stay blocked while the handler saves what arrived: a
        // closed terminal sends SIGHUP twice within microseconds (the shell
        // passes one on, the kernel sends another), and a second one let in
        // at once killed the run before any part file had its name. The
        // handler lets them in (LetSecondSignalEnd) once that is done, so
        // that a second one ends the process while the rest of the answer is
        // stuck (in a write to a standard error that nobody reads, say).
        watched = set;
        if (!handler(sig)) {
          // Every download had ended: the run ends as it would have, and a
          // second signal stays pending, blocked, until it has.
          ReturnEnd();
          AwaitOtherEnd();
        }
        // Dies of the signal, at its default action and unblocked here.
        LetSecondSignalEnd();
        raise(sig);
        _exit(128 + sig);
      });
  if (!err.ok()) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

}  // namespace quernfeld
