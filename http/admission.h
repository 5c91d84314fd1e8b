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
  // Whether a thread with `active` requests in flight, or taking a slot,
  // may hand libcurl one more: the one test of a free slot.
  bool HasFreeSlot(long active) const { return active < slots_; }
  // Whether a waiting link may start its download, with `waiting` requests
  // queued for a slot and `held` held for their host: while fewer wait
  // than there are slots. Each started link is a download that asks for
  // one request at a time; with as many waiting as there are slots, a slot
  // that frees has a request to take at once, and the window sees requests
  // queue.
  bool MayAdmitLink(size_t waiting, size_t held) const {
    return waiting + held < static_cast<size_t>(slots_);
  }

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
// take work at first, the others idle with no connections. With a thread
// for every core, small downloads spent half their CPU spinning, over twice
// the CPU of a few threads for about the same time, and over TLS they were
// slower. Copying large bodies does spread, and is faster on every core.
// So the work spreads over every thread, the links already waiting
// included, once kLargeBodies answers announce kLargeBody bytes or more.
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

// The requests at once that a host starts with, before any answer.
constexpr long kStartInFlight = 8;
// Refusals that no limit explains before they may count as chance.
constexpr int kChanceTells = 3;

// How many requests a host takes at once, as far as its refusals have
// shown it; as plain code. The engine keeps one per host beside its pace
// (pacing.h), under the same lock.
//
// A host that serves only so many at once from one address refuses, with
// 503, the requests beyond, whatever their rate; and a refused link is a
// lost one. (A 429 says too many in a given time: a rate, the pace's.) So
// each host starts with kStartInFlight requests at once and takes twice as
// many as it is seen to serve at once, doubling them each round trip, as
// TCP's slow start does; after a refusal the places of the refused stay
// empty until the answers in flight show whether it was the limit's. A
// host whose first answers show its requests ending within their round
// trip is not held: nothing piles up at it. Refusals back to back at one
// number served make the limit, and the host is asked for a little under
// it. Now and then one request goes beyond, to find a limit that rose; it
// is believed once more than the limit are served still a while after its
// answer, since the host may have taken it into the place of a stream
// whose end is still on its way. Each probe refused waits twice as long
// for the next. Below the limit, it falls at refusals back to back.
//
// A loaded host frees a place some time after its last byte went, and the
// request sent into it at once is refused. So the place of a request
// refused once the limit is known stays empty for a while before it is
// filled again: at first the refusal's round trip, twice as long each time
// the request sent into a cooled place is refused too, and a little less
// each time it is served.
//
// Refusals that come while none is served, or alone between served
// answers, do not follow the number at once: once they come at a share of
// the served answers they are taken for chance or an outage, no refusal
// lowers the limit again, and it is probed and climbs while the host takes
// more. Not thread-safe: the engine's lock guards it.
// The clock is the caller's: every call that may change what it allows
// takes the time.
class InFlightLimit {
 public:
  using Clock = std::chrono::steady_clock;
  // What a request is to the limit, from its start to its end.
  struct Ticket {
    bool counted = false;  // Start took it
    bool probe = false;    // it went beyond the limit, to see
    bool served = false;   // answered, and not refused
    long era = 0;          // the change of the limit it went after
    long ends = 0;         // served requests that had ended when it went
    Clock::time_point sent{};
    // It went into the place of a refused request, once that had cooled.
    bool after_cool = false;
  };

  // Whether one more request may go at `now`.
  bool MayStart(Clock::time_point now);
  // When the places cooling after refusals free, if MayStart is held by
  // them; Clock::time_point::max() otherwise.
  Clock::time_point CoolEnd() const;
  // A request goes, which MayStart allowed.
  Ticket Start(Clock::time_point now);
  // Its status line came at `now` (`refused`: 503). Returns whether the
  // number at once accounts for the refusal: then it is no sign of the
  // host's rate, and its pace is not to hold requests for it.
  bool OnAnswer(Ticket* ticket, bool refused, Clock::time_point now);
  // The limit, when it holds a request back once it has stood a few
  // rounds, to be told of once; 0 otherwise.
  long News();
  // It ended at `now`, answered or not.
  void End(const Ticket& ticket, Clock::time_point now);

  // Requests at once that the host is known to take; 0 for no known limit.
  long limit() const { return starting_ ? 0 : limit_; }
  bool chance() const { return chance_; }
  long in_flight() const { return in_flight_; }

 private:
  long Allowed() const;
  // Whether a place is free, the cooling ones taken.
  bool Room() const { return in_flight_ + cooling_ < Allowed(); }
  // The places whose cool ended by `now` may be filled again.
  void Expire(Clock::time_point now);
  // The place of a request refused at `now` cools before it is filled
  // again.
  void Cool(const Ticket& ticket, Clock::time_point now);
  // Takes in a served answer.
  void Served(Ticket* ticket, Clock::time_point now);
  // A served answer, or a refusal the number at once accounts for, while
  // the host starts (`served` served now).
  void ServedAtStart(const Ticket& ticket, long served);
  void RefusedAtStart(long served);
  // A probe was taken, `served` served at once.
  void Climb(long served);
  // A probe served beyond the limit is believed, or not, at `now`.
  void Settle(Clock::time_point now);
  // The host refused while serving `served`: that is its limit now.
  void Limit(long served);
  // A refusal that no limit on the number at once explains.
  void Contradicted();

  long in_flight_ = 0;
  long served_ = 0;       // of them, answered and not refused
  long ended_ = 0;        // served requests that ended, ever
  long served_ever_ = 0;  // served answers at the start, up to kShortTells
  // A refusal below the limit came, and the served answers since.
  bool falling_ = false;
  long served_since_ = 0;
  // Slow start: the number at once grows by one each served answer.
  bool starting_ = true;
  long window_ = kStartInFlight;
  long limit_ = 0;
  long hold_ = 0;  // what it is asked for: a little under limit_
  long era_ = 0;
  // The most served at once after a request sent since the limit last
  // changed was answered.
  long high_ = 0;
  // Served answers since the last probe ended, and how many to wait for
  // before the next.
  long since_probe_ = 0;
  long probe_after_ = 0;
  bool probing_ = false;
  long climb_ = 1;  // what the next probe taken adds
  long taken_ = 0;  // probes taken in a row
  bool logged_ = false;
  // A probe was served beyond the limit after the change of it named; it is
  // believed if more than the limit are served still at confirm_at_.
  bool confirm_ = false;
  long confirm_era_ = 0;
  Clock::time_point confirm_at_{};
  // Refusals that no limit on the number at once explains, and the served
  // answers since the limit was first found.
  long unexplained_ = 0;
  long answers_ = 0;
  // Served answers since the limit last changed.
  long stood_ = 0;
  bool chance_ = false;
  // Refusals at the start at about one number served, that number, the
  // most served that any of them saw, and the served answers since the
  // first of them.
  long start_refused_ = 0;
  long start_low_ = 0;
  long start_served_ = 0;
  long start_answers_ = 0;
  // Places of refused requests, empty until cool_until_; places whose cool
  // ended and that no request has filled since; and how long a place
  // cools.
  long cooling_ = 0;
  long cooled_ = 0;
  Clock::time_point cool_until_{};
  Clock::duration cool_{};
};

}  // namespace quernfeld::http

#endif  // QUERNFELD_HTTP_ADMISSION_H_
