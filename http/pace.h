// The pace of a host that said slow down: how fast it is asked, as plain
// code with no clock, thread or libcurl inside. The engine keeps one per
// host, shared by its threads under a lock (pacing.h), and feeds it the
// answers and the sends.
#ifndef QUERNFELD_HTTP_PACE_H_
#define QUERNFELD_HTTP_PACE_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace quernfeld::http {

// The longest that a host's word holds its requests back: a Retry-After a
// year away would otherwise stop the list for good.
constexpr std::chrono::seconds kLongestHold{60};

// Whether an answer is a host's word to slow down: 429, or 503 with a
// Retry-After (a 503 without one is an outage, not a pace).
constexpr bool IsSlowDown(long status, bool has_retry_after) {
  return status == 429 || (status == 503 && has_retry_after);
}

// One answer of a host, as its pace sees it.
struct HostAnswer {
  std::chrono::steady_clock::time_point sent;  // when its request went out
  std::chrono::steady_clock::time_point at;    // when its status line came
  long status = 0;
  bool has_retry_after = false;
  // The wait its Retry-After asks for; none when it has none or one that
  // cannot be read.
  std::optional<std::chrono::seconds> retry_after;
};

// The pace of one host: nothing until it says slow down; then a rate of
// requests that follows what the host accepts.
//
// A limiter that refuses the requests beyond its rate lets through, while
// it refuses, exactly its rate, whatever the rate asked of it: one that
// refuses at once, one that lets a burst wait, and one that counts a fixed
// window alike. So the rate is measured from the good answers that come
// between refusals, from the first refusal of a round on, and the pace goes
// a little under it; it rises slowly from there, to find a limit that rose.
// A round ends at a refusal once it has seen enough answers; only requests
// sent since the last change of the rate count as refused in it, since the
// others were sent at another rate.
//
// Refusals that do not follow the rate (a share refused at random) are told
// apart by what slowing down did: against a limit the accepted rate stays
// when the pace falls; against chance it falls with it. Then the pace goes
// back to where it was, and refusals of that share are let be.
//
// The first refusal holds every request for a short while, or as long as a
// Retry-After asks, and so does each later Retry-After. A host that refuses
// a long run of requests with no good answer between is asked at a slow
// probing rate with no more holds, until it takes one again. Not
// thread-safe: the engine's lock guards it.
class HostPace {
 public:
  // A hold that an answer began.
  struct Hold {
    std::chrono::nanoseconds length{};
    bool asked = false;  // the host named it (Retry-After)
    // No hold: the host has refused every request of a long run, and is
    // asked at a slow probing rate, with no more holds, until it takes one
    // again.
    bool refusing = false;
  };

  // Takes in an answer; returns the hold that it begins, if any, to be
  // told of once. Every other answer, and a hold of no length once paced,
  // returns none.
  std::optional<Hold> OnAnswer(const HostAnswer& answer);
  // The earliest time, `now` or later, at which the next request may go.
  std::chrono::steady_clock::time_point NextSend(
      std::chrono::steady_clock::time_point now);
  // A request goes at `now`, which NextSend allowed.
  void OnSend(std::chrono::steady_clock::time_point now);

  bool Held(std::chrono::steady_clock::time_point now) const {
    return now < held_until_;
  }
  // Requests a second; 0 while not paced: before the first signal, during
  // the first hold, and while the refusals seen are those of chance.
  double rate() const { return rate_; }
  // The share of requests that the host refuses whatever the rate, as far
  // as it has shown one; 0 for none.
  double chance() const { return chance_; }

 private:
  using Clock = std::chrono::steady_clock;
  // A round's measure, taken when it ends.
  struct Measure {
    double accepted = 0;  // good answers a second
    double answered = 0;  // answers a second
    double sent = 0;      // requests sent a second since the rate changed
    double refused = 0;   // share of the round's answers
    long answers = 0;
  };

  // OnAnswer's three cases: a good answer (the pace may rise), the first
  // refusal ever (the first hold), and a refusal after it (a round).
  void OnGood(const HostAnswer& answer);
  std::optional<Hold> OnFirstRefusal(const HostAnswer& answer);
  std::optional<Hold> OnRefusal(const HostAnswer& answer);
  std::optional<Hold> BeginHold(const HostAnswer& answer,
                                std::chrono::nanoseconds length, bool asked);
  Hold BeginRefusing(Clock::time_point now);
  // The rate changed at `now`: the sends since are counted anew.
  void RateChanged(Clock::time_point now);
  // A round of refusals begins at `now`, with none counted yet.
  void BeginRound(Clock::time_point now);
  // Sets the first rate once the first hold has ended.
  void Settle(Clock::time_point now);
  // The first rate from the later answers of those in flight at the first
  // refusal, as they came.
  void SettleFromTail(const Measure& m);
  // A round ends at `now`: the rate follows its measure.
  void EndRound(Clock::time_point now);
  // Whether round `m`, after a fall, followed it as chance does rather than
  // as a limit does.
  bool FollowsFall(const Measure& m) const;
  Measure Take(Clock::time_point end) const;
  static bool SameShare(const Measure& a, const Measure& b);
  // Notes an answer of a request in flight at the first refusal.
  void NoteFirst(const HostAnswer& answer);
  // Whether a measure that says little may be left behind fast from `rate`:
  // not for a host that names its waits, whose probes too far cost a wait
  // each, nor below kFastLeast.
  bool MayRiseFast(double rate) const;

  bool ever_ = false;    // a signal came
  bool settled_ = true;  // the first hold's rate is set
  double rate_ = 0;
  // Below it the rate rises fast, as after a first measure of too few
  // answers; above it, slowly.
  double ceiling_ = 0;
  double chance_ = 0;
  Clock::time_point held_until_{};
  Clock::time_point hold_start_{};
  // When the rate last changed: requests sent before it went at another.
  Clock::time_point changed_{};
  long sends_ = 0;  // since
  // The round: from its first refusal on, the good answers that came and
  // the refusals of requests sent since the rate changed.
  bool round_ = false;
  Clock::time_point round_start_{};
  Clock::time_point last_good_{};
  long round_good_ = 0;
  long round_refused_ = 0;
  // The round before the last fall of the rate, to tell whether the fall
  // brought the refusals down.
  bool fell_ = false;
  double fell_from_ = 0;  // the rate before (0: not paced)
  Measure before_;
  // Refusals since the last good answer, of requests sent since the last
  // hold began; holds in a row that no good answer followed.
  long refused_run_ = 0;
  int fruitless_ = 0;
  bool good_since_hold_ = false;
  bool refusing_ = false;
  Clock::time_point next_send_{};
  // The requests in flight at the first refusal: when the first and the
  // last of those answered went, and how many answered.
  Clock::time_point first_sent_{};
  Clock::time_point last_sent_{};
  long first_answers_ = 0;
  // When their good answers came, the first kTailKept of them.
  std::vector<Clock::time_point> tail_;
  // Good answers before the first refusal, from the first at `first_at_`;
  // and whether the first refusal named its wait.
  long before_good_ = 0;
  Clock::time_point first_at_{};
  bool asked_first_ = false;
  bool names_waits_ = false;  // a hold it began named its wait
};

}  // namespace quernfeld::http

#endif  // QUERNFELD_HTTP_PACE_H_
