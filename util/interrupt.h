// Interruption: the process's answer to SIGINT and SIGTERM, on a thread of
// its own instead of in a signal handler, so that the answer may take locks
// and write like any other code.
//
// WatchInterrupts blocks both signals in the calling thread, and every
// thread started after it inherits the mask (libcurl's resolver threads
// too), so only the watching thread ever takes them. It must be called
// before any other thread starts.
#ifndef QUERNFELD_UTIL_INTERRUPT_H_
#define QUERNFELD_UTIL_INTERRUPT_H_

#include <functional>

#include "util/error.h"

namespace quernfeld {

// Runs on the watching thread, once, for the first signal, which it is
// given; it is expected to end the process. By then a second signal of
// either kind kills the process at once, however the first one's work goes.
using InterruptHandler = std::function<void(int signal)>;

// Starts watching for SIGINT and SIGTERM and returns at once. A signal that
// the process was started with ignored (a background job of a shell without
// job control ignores SIGINT) stays ignored. Fails when no thread can be
// started; the signals then keep their default effect.
Error WatchInterrupts(InterruptHandler handler);

}  // namespace quernfeld

#endif  // QUERNFELD_UTIL_INTERRUPT_H_
