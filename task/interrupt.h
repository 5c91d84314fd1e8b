// Interruption: the process's answer to SIGINT and SIGTERM, on a thread of
// its own instead of in a signal handler, so that the answer may take locks
// and write like any other code.
//
// WatchInterrupts blocks both signals in the calling thread, and every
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

#include "util/error.h"

namespace quernfeld {

// Runs on the watching thread, once, for the first signal, which it is
// given, and only when the signal took the end (ClaimEnd); the process then
// dies of that signal, as a shell expects of a command it interrupted (a
// loop of commands stops only then). By then a second signal of either
// kind kills the process at once, however the first one's work goes.
using InterruptHandler = std::function<void(int signal)>;

// Starts watching for SIGINT and SIGTERM and returns at once. A signal that
// the process was started with ignored (a background job of a shell without
// job control ignores SIGINT) stays ignored. Fails when no thread can be
// started; the signals then keep their default effect.
Error WatchInterrupts(InterruptHandler handler);

// Takes the end of the run for the caller: true for the first caller, the
// finished run or the signal's answer, false for the other, which then
// must change nothing that the first one reports (a run that finished
// whole never tells of an interruption, nor an interrupted one that it
// finished). Thread-safe.
bool ClaimEnd();

// Waits for the end that another caller took: never returns.
[[noreturn]] void AwaitOtherEnd();

}  // namespace quernfeld

#endif  // QUERNFELD_TASK_INTERRUPT_H_
