// The rules of a thread's slots and the measurements behind their
// constants. Plain arithmetic, run by the thread whose SlotPolicy it is.
#include "http/admission.h"

#include <algorithm>
#include <limits>
#include <utility>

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
  recent_answers_ =
      (recent_answers_ + static_cast<double>(window.answers)) / 2;
  if (window.began_full && window.queued > 0 && window.active >= slots_ &&
      window.idle > window.length * kIdleShare && window.answers == 0 &&
      recent_answers_ < kQuietAnswers) {
    slots_ = std::min(cap_, slots_ * kGrowth);
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// The rate after a hold is taken from at least kTailAnswers good answers
// (of the part of them that Settle counts) spread over at least kTailSpan;
// fewer say more about when they happened to come than about the host's
// limit.
constexpr long kTailAnswers = 8;
// Enough for a tenth of a second of a host that takes 10,000 a second.
constexpr size_t kTailKept = 1024;
constexpr Clock::duration kTailSpan = std::chrono::milliseconds(1);
// A little under the measured rate, so that the host's burst, full again
// after the hold, absorbs what the measure got wrong.
constexpr double kMeasuredShare = 0.95;
// With no measure, the rate falls by the share refused, but at most to
// kDecrease of itself; at the first signal it is the few answers over at
// least kLeastSpan, doubling from there.
constexpr double kDecrease = 0.5;
// Holds in a row with no good answer between that are waited out; at the
// next signal the host counts as refusing every request.
constexpr int kFruitlessHolds = 2;
// Requests a second to a host that refuses every request.
constexpr double kProbingRate = 20;
constexpr Clock::duration kLeastSpan = std::chrono::milliseconds(10);
constexpr double kLeastRate = 1;
// A good answer raises the rate by kSlowStartStep below the ceiling, which
// doubles it in about a second, and by kRaiseStep above it: a hundredth a
// second, slow enough that a host's burst of a tenth of a second's requests
// covers a run of many seconds at a rate just too high.
constexpr double kSlowStartStep = 1;
constexpr double kRaiseStep = 0.01;
// After a pause, up to this much time's requests may go at once: the
// engine's threads wake in milliseconds.
constexpr Clock::duration kCatchUp = std::chrono::milliseconds(10);

double PerSecond(long count, Clock::duration span) {
  return static_cast<double>(count) /
         std::chrono::duration<double>(span).count();
}

}  // namespace

std::optional<HostPace::Hold> HostPace::OnAnswer(const HostAnswer& answer) {
  const bool signal = IsSlowDown(answer.status, answer.has_retry_after);
  if (!signal) {
    if (answer.sent < hold_start_ || !ever_held_) {
      // In flight when the hold began: it measures the host's rate.
      if (ever_held_ && !settled_ && answer.at >= hold_start_) {
        ++tail_good_;
        if (tail_.size() < kTailKept) tail_.push_back(answer.at);
      }
      return std::nullopt;
    }
    ++good_;
    backoff_ = kFirstBackoff;
    fruitless_ = 0;
    if (refusing_) {
      // It takes requests again: from the probing rate, doubling until the
      // next signal.
      refusing_ = false;
      ceiling_ = std::numeric_limits<double>::infinity();
    }
    if (settled_ && rate_ > 0)
      rate_ += rate_ < ceiling_ ? kSlowStartStep : kRaiseStep;
    return std::nullopt;
  }
  if (ever_held_ && answer.sent < hold_start_) {
    if (!settled_) ++tail_refused_;
    return std::nullopt;
  }
  if (Held(answer.at) || refusing_) return std::nullopt;

  Hold hold;
  if (++fruitless_ > kFruitlessHolds) {
    // Holds that no good answer followed: each let one request out, to be
    // refused, and a long list would take a hold a link. The requests now
    // go at a probing rate with no hold: a host that refuses for good fails
    // a list of 10,000 in eight minutes, not a week; one that refused for a
    // few seconds loses a few links, not the list, and is asked faster
    // again from its first good answer.
    refusing_ = true;
    hold.refusing = true;
    held_until_ = answer.at;
    settled_ = true;
    rate_ = kProbingRate;
    ceiling_ = kProbingRate;
    next_send_ = answer.at;
    return hold;
  }
  if (answer.retry_after) {
    hold.length = std::min(*answer.retry_after, kLongestHold);
    hold.asked = true;
  } else {
    hold.length = backoff_;
    backoff_ = std::min<std::chrono::nanoseconds>(backoff_ * 2, kLongestHold);
  }
  if (!settled_) Settle();  // a signal before the last hold's rate was used
  // A hold of no length, once paced, changes nothing to tell of.
  const bool told =
      hold.length > std::chrono::nanoseconds::zero() || !ever_held_;
  ever_held_ = true;
  settled_ = false;
  hold_start_ = answer.at;
  held_until_ = answer.at + hold.length;
  tail_.clear();
  tail_good_ = 0;
  tail_refused_ = 0;
  period_good_ = std::exchange(good_, 0);
  if (!told) return std::nullopt;
  return hold;
}

void HostPace::Settle() {
  settled_ = true;
  // Over the later half of them but the last eighth: the first ones come
  // mixed with answers that the host let through before its limit was met,
  // and this end, busiest then, reads them late and bunched. Over all of
  // them, on 2 CPUs shared with the service, the rate came out 5 to 60 %
  // too high, and the next hold followed; over the later half, within a
  // few per cent. The last few may be stragglers that a busy service
  // answered late: one of them, nearly a second after the others, had the
  // list go at a tenth of the rate.
  std::sort(tail_.begin(), tail_.end());
  const size_t from = tail_.size() / 2;
  const size_t to = tail_.size() - tail_.size() / 8;  // one past the last
  const long counted = static_cast<long>(to - from);
  const Clock::duration span =
      counted > 0 ? tail_[to - 1] - tail_[from] : Clock::duration();
  if (counted >= kTailAnswers && span >= kTailSpan) {
    rate_ = kMeasuredShare * PerSecond(counted - 1, span);
    ceiling_ = rate_;
  } else if (rate_ > 0) {
    // Down by the share of the requests sent at it that were refused, at
    // most by half, and not for a hold of no length: halved at every
    // refusal, a host that refuses one request in fifty, whatever the
    // rate, or says "Retry-After: 0", had the rate fall to two a second.
    const double refused = 1 + static_cast<double>(tail_refused_);
    const double share =
        refused / (refused + static_cast<double>(period_good_ + tail_good_));
    if (held_until_ > hold_start_) rate_ *= std::max(kDecrease, 1 - share);
    ceiling_ = rate_;
  } else {
    const Clock::duration seen =
        tail_.empty() ? Clock::duration() : tail_.back() - hold_start_;
    rate_ = PerSecond(static_cast<long>(tail_.size()) + 1,
                      std::max(seen, kLeastSpan));
    ceiling_ = std::numeric_limits<double>::infinity();
  }
  rate_ = std::max(rate_, kLeastRate);
  next_send_ = held_until_;
}

Clock::time_point HostPace::NextSend(Clock::time_point now) {
  if (Held(now)) return held_until_;
  if (!settled_) Settle();
  if (rate_ <= 0) return now;
  return std::max(now, next_send_);
}

void HostPace::OnSend(Clock::time_point now) {
  if (rate_ <= 0) return;
  next_send_ = std::max(next_send_, now - kCatchUp) +
               std::chrono::duration_cast<Clock::duration>(
                   std::chrono::duration<double>(1 / rate_));
}

}  // namespace quernfeld::http
