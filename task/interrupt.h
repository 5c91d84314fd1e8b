// Interruption: the process's answer to every signal that would end it
// without a fault (SIGHUP, SIGINT, SIGTERM and the like), on a thread of
// its own instead of in a signal handler, so that the answer may take locks
// and write like any other code.
//
// WatchInterrupts blocks those signals in the calling thread, and every
// thread started after it inherits the mask (libcurl's resolver threads
// too), so only the watching thread ever takes them. It must be called
// before any other thread starts.
//
// A run ends one way only: either it finishes, or a signal ends it. Signals
// belong to the whole process, so this one choice is process-wide, the one
// state here.
#ifndef QUERNFELD_TASK_INTERRUPT_H_
#define QUERNFELD_TASK_INTERRUPT_H_

#include <functional>
#include <initializer_list>

#include "util/error.h"

namespace quernfeld {

// The signals watched: each one's default is to end the process, and none
// reports a fault of its own (SIGSEGV, SIGBUS, SIGABRT and the rest keep
// their meaning, and so does SIGQUIT, which asks for a core).
extern const std::initializer_list<int> kEndingSignals;

// Runs on the watching thread for a signal, which it is given, once the
// signal took the end (ClaimEnd). It returns true when it answered the
// signal: the process then dies of that signal, as a shell expects of a
// command it interrupted (a loop of commands stops only then). It returns
// false, having changed nothing, when the run had nothing left to
// interrupt: the end goes back to the run, which finishes as it would
// have, and a second signal of these kinds stays pending, blocked, until
// it has. A handler that answers lets a second signal kill the process at
// once (LetSecondSignalEnd) as soon as what arrived is saved, however the
// rest of its work goes.
using InterruptHandler = std::function<bool(int signal)>;

// Starts watching for kEndingSignals and returns at once. A signal that the
// process was started with ignored (nohup ignores SIGHUP, a background job
// of a shell without job control SIGINT) stays ignored. Fails when no
// thread can be started; the signals then keep their default effect.
Error WatchInterrupts(InterruptHandler handler);

// Takes the end of the run for the caller: true for the first caller, the
// finished run or the signal's answer, false while the other holds it,
// which then must change nothing that the holder reports (a run that
// finished whole never tells of an interruption, nor an interrupted one
// that it finished). Thread-safe.
bool ClaimEnd();

// Called by the interrupt handler on its own thread once what arrived is
// saved: the watched signals take their default effect again, so that a
// second one ends the process at once.
void LetSecondSignalEnd();

// Takes the end for the run that finished: at once, or once a signal's
// answer that held it found nothing to interrupt and gave it back. Never
// returns when that answer ends the process.
void TakeEnd();

// Waits for the end that another caller took: never returns.
[[noreturn]] void AwaitOtherEnd();

}  // namespace quernfeld

#endif  // QUERNFELD_TASK_INTERRUPT_H_
