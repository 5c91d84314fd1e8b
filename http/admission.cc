// The rules of a thread's slots and the measurements behind their
// constants. Plain arithmetic, run by the thread whose SlotPolicy it is.
#include "http/admission.h"

#include <algorithm>

namespace quernfeld::http {
namespace {

// Where the network is fast, more connections to one proxy or host cost
// more than they bring: libcurl walks the host's connections for every new
// request, each connection costs both ends a handshake and holds buffers. A
// few dozen at once keep the CPUs busy. 10,000 small downloads over
// loopback on 2 CPUs took 1.7 s with 64 a thread and 2.2 s with 256; on 15
// CPUs, 0.37 s and 114 MiB with 64 a thread, 0.32 s and 52 MiB with 16.
constexpr long kInitialSlots = 128;    // for all threads taking work
constexpr long kMinInitialSlots = 16;  // for one thread

// Behind a long round trip or paced streams the thread idles with so few,
// and the list would take one stream's time for every few dozen of it: a
// window in which requests queued, every slot was taken and the thread
// waited more than kIdleShare of the time grows the slots kGrowth times,
// up to the cap. Fourfold, so that on 2 busy CPUs, whose windows are not
// all idle, 2,000 links behind 100 ms are all in flight before the first
// answers come.
constexpr double kIdleShare = 0.5;
constexpr long kGrowth = 4;

// A thread also idles when the service cannot keep up, and there more
// slots only lengthen its queue: against a local server of two processes
// on 15 CPUs, growing at every idle window took 10,000 small downloads
// 0.58 s and 511 MiB instead of 0.39 s and 146. A busy service answers
// every few milliseconds; across a long round trip no answer begins for a
// window or more. So a window grows only without a status line in it and
// with fewer than kQuietAnswers a window of late. One silent window alone
// was not enough: against a busy TLS server on 15 CPUs a thread now and
// then saw one, and one run in six took twice the CPU. A thread that had a
// few answers a window grows after five silent windows, 50 ms; one that had
// a single answer, after two. Against a service that limits its rate by
// holding requests back, the answers come sparse, one every few windows:
// with a single silent window after one of them enough, the slots of one
// run in eight on 2 CPUs grew fourfold before the limit was met, and
// three times as many requests were refused. A window in
// which the slots filled does not count: its requests were just sent, and a
// service that is slow to take a first burst of connections, or one that
// holds requests back to limit its rate, would have them grow fourfold
// before it answered any.
constexpr double kQuietAnswers = 0.2;

}  // namespace

long InitialSlots(size_t threads) {
  return std::max(kMinInitialSlots, kInitialSlots / static_cast<long>(threads));
}

void SlotPolicy::SetCap(long cap) {
  cap_ = cap;
  slots_ = std::min(std::max(slots_, initial_), cap);
}

void SlotPolicy::Respread(size_t threads, bool had_work) {
  initial_ = InitialSlots(threads);
  if (!had_work) slots_ = 0;
}

void SlotPolicy::EndWindow(const Window& window) {
  recent_answers_ = (recent_answers_ + static_cast<double>(window.answers)) / 2;
  if (window.began_full && window.queued > 0 && window.active >= slots_ &&
      window.idle > window.length * kIdleShare && window.answers == 0 &&
      recent_answers_ < kQuietAnswers) {
    slots_ = std::min(cap_, slots_ * kGrowth);
  }
}

}  // namespace quernfeld::http
