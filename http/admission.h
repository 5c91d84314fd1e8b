// Admission: how many requests each engine thread has in flight, and which
// threads take new work. The tuned rules of the engine, as plain code: no
// libcurl, no clock and no thread inside. Each worker keeps a SlotPolicy
// and feeds it the facts of its windows, on its own thread; the engine
// counts large bodies and asks the functions below when to spread the work.
//
// The descriptor budget, which caps the slots (DescriptorBudget::share and
// first_share), is worked out apart in budget.h.
#ifndef QUERNFELD_HTTP_ADMISSION_H_
#define QUERNFELD_HTTP_ADMISSION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quernfeld::http {

// The window over which a thread's idleness is measured: long enough to
// see whether answers keep coming, short enough to grow to thousands of
// slots well within one round trip of a distant service.
constexpr std::chrono::milliseconds kGrowWindow{10};

// What one of a thread's windows saw, at its end.
struct Window {
  std::chrono::nanoseconds length{};  // kGrowWindow or more
  std::chrono::nanoseconds idle{};    // of it, spent waiting in epoll_wait
  long answers = 0;                   // status lines that came in it
  long active = 0;                    // requests in flight
  size_t queued = 0;                  // requests waiting for a slot
  // Every slot was taken when it began: its silence is that of requests
  // that had the whole window to be answered.
  bool began_full = true;
};

// Requests in flight at the start, for each of `threads` threads taking
// work.
long InitialSlots(size_t threads);

// One thread's slots: how many of its requests it hands to libcurl at once;
// the others wait in its queue, in the order they came.
class SlotPolicy {
 public:
  long slots() const { return slots_; }
  // Whether the end of a window could bring more slots: requests wait and
  // the slots are below the cap.
  bool MayGrow(size_t queued) const { return queued > 0 && slots_ < cap_; }

  // The thread may hold `cap` connections now (0 for none): the slots are
  // raised to the initial count and held to `cap`.
  void SetCap(long cap);
  // The work goes to `threads` threads, from the start or since it spread;
  // a thread that `had_work` keeps its slots, one that had none starts over
  // from the new initial count. Call SetCap after it.
  void Respread(size_t threads, bool had_work);
  // Takes in the facts of a window that ended: the slots may grow.
  void EndWindow(const Window& window);

 private:
  long slots_ = 0;
  long cap_ = 0;
  long initial_ = 0;
  // Answers per window of late, each window counting half as much as the
  // one after it.
  double recent_answers_ = 0;
};

// Creating files in one directory takes the kernel's lock of it, one at a
// time, and the threads waiting for it spin: so only kFewThreads threads
// take work at first, the others idle with no connections. 10,000
// downloads of 64 KiB on 15 CPUs took 0.37 s and 2.7 s of CPU on 15
// threads, half of it spinning, and 0.42 s and 1.2 s on 4; 1,000 streams
// of 256 KiB over TLS were faster on 4 too (0.24 s against 0.31). Copying
// large bodies does spread: 1,000 of 4 MiB took 1.48 s on 4 threads and
// 0.68 s on 15. So the work spreads over every thread, the links already
// waiting included, once kLargeBodies answers announce kLargeBody bytes or
// more.
constexpr size_t kFewThreads = 4;
constexpr int64_t kLargeBody = 1 << 20;
constexpr long kLargeBodies = 4;

// The threads that take work at first, of `threads`.
constexpr size_t FirstSpread(size_t threads) {
  return threads < kFewThreads ? threads : kFewThreads;
}
// Whether an answer announcing `length` body bytes (-1 for none) counts
// towards spreading the work.
constexpr bool IsLargeBody(int64_t length) { return length >= kLargeBody; }
// Whether the work spreads over every thread when `count` answers have
// announced large bodies: once, at the kLargeBodies-th.
constexpr bool SpreadsAt(long count) { return count == kLargeBodies; }
// Whether thread `index` of `threads`, with no slot free for a request,
// passes it to another thread, the work going to the first `spread`: a
// first thread does once the work has spread, since it holds more downloads
// than the others then; any other thread keeps its requests.
constexpr bool PassesOnWhenFull(size_t index, size_t spread, size_t threads) {
  return spread > FirstSpread(threads) && index < FirstSpread(threads);
}

}  // namespace quernfeld::http

#endif  // QUERNFELD_HTTP_ADMISSION_H_
