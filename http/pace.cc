// A host's pace: its rounds of refusals, the measures taken from them and
// the rate they set. Run by every engine thread, under the pacer's lock.
#include "http/pace.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace quernfeld::http {

namespace {

using Clock = std::chrono::steady_clock;

// The first refusal holds for the time it took to come, within these
// bounds: the answers of the requests then in flight come meanwhile, and
// they measure the host's rate before the first request goes again.
constexpr Clock::duration kFirstHoldLeast = std::chrono::milliseconds(50);
constexpr Clock::duration kFirstHoldMost = std::chrono::milliseconds(500);
// A round of refusals ends with this many good answers in it, or this many
// refusals: fewer say more about when they happened to come than about the
// host's limit, and more cost links when the rate is far too high.
constexpr long kRoundGood = 24;
constexpr long kRoundRefused = 16;
constexpr double kRefusedPerRate = 0.05;  // seconds of the rate
// The good answers of the requests in flight at the first refusal kept for
// its measure: a tenth of a second of a host that takes 10,000 a second.
constexpr size_t kTailKept = 1024;
constexpr Clock::duration kLeastSpan = std::chrono::milliseconds(1);
// Answers read within less than this of each other are read in a busy
// thread's bunches, and say little of the rate they came at.
constexpr Clock::duration kRoughSpan = std::chrono::milliseconds(20);
constexpr Clock::duration kStaleRound = std::chrono::milliseconds(250);
// A little under the measured rate, so that a host's burst, filling again
// meanwhile, absorbs what the measure got wrong.
constexpr double kMeasuredShare = 0.95;
// The rate falls that much at least before a round can show that the fall
// changed nothing; and by then the accepted rate fell in proportion to the
// rate sent, within kFollowWithin either way, for the refusals to be taken
// as chance. Only a round's measure is a base for that: the first one, made
// of a burst as well as a rate, is too high, and the accepted rate of the
// next round falls from it too.
constexpr double kTellingFall = 0.9;
constexpr double kFollowWithin = 1.25;
constexpr double kMostFall = 0.125;
constexpr double kFallAcrossHold = 0.9;
constexpr Clock::duration kFallTells = std::chrono::seconds(1);
// Once chance is known, a round takes at least kChanceRound answers, so
// that a share above it is no fluke; unpaced, each round within it moves the
// share known by kChanceWeight of the difference.
constexpr long kChanceRound = 100;
constexpr double kChanceWeight = 0.1;
// and the share refused stayed as it was (SameShare): a limit's share falls
// with the rate, and rises when the round before measured a burst left over
// from a pause, whose accepted rate, too high, the next round seems to fall
// from. A share above kMostChance is taken for a limit's, whatever the
// rounds show: a round of a few milliseconds after a pause measures a burst
// as well as a rate, and two of them far above a limit can look alike.
constexpr double kMostChance = 0.5;
constexpr double kShareTells = 0.1;
// Refusals in a row, with no good answer between for kRefusingTime, that
// make a host count as refusing every request; and holds in a row that no
// good answer followed.
constexpr long kRefusingRun = 64;
constexpr Clock::duration kRefusingTime = std::chrono::seconds(1);
constexpr int kFruitlessHolds = 2;
// Requests a second to a host that refuses every request, and where the
// first measure had no good answer to go by.
constexpr double kProbingRate = 20;
constexpr double kLeastRate = 1;
// With too few answers in flight at the first refusal to measure the host
// by, the first rate is at least this share of the rate they went at.
constexpr double kBlindShare = 1.0 / 16;
// The fast rises after a measure that the answers' bunches made, or a round
// with hardly a good answer, are for a host that takes more than this: below
// it the refusals of a probe too far cost more of the list than the time
// the rise saves.
constexpr double kFastLeast = 100;
// A good answer raises the rate by kFastStep below the ceiling, which
// doubles it in about a sixth of a second, and by kSlowStep above it: a
// hundredth a second, slow enough that a limit just met is not met again
// for seconds. After kSteady with no refusal the slow step doubles each
// half second, up to the fast one, so that a limit that rose is found again
// in a few seconds; for a host that names its waits, after kSteadyNamed,
// doubling each second.
constexpr double kFastStep = 4;
constexpr double kSlowStep = 0.01;
constexpr Clock::duration kSteady = std::chrono::seconds(2);
constexpr Clock::duration kSteadyNamed = std::chrono::seconds(15);
// After a pause, up to this much time's requests may go at once: the
// engine's threads wake in milliseconds.
constexpr Clock::duration kCatchUp = std::chrono::milliseconds(10);

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// How far a round's share refused may lie above the share refused by chance
// and still be chance: three standard deviations of a count of `answers`,
// and five points. Answers come bunched, as a thread reads many at once,
// so the share of a round strays further than a count's deviation says.
double ChanceMargin(double chance, long answers) {
  return 0.05 + 3 * std::sqrt(chance * (1 - chance) /
                              static_cast<double>(std::max(answers, 1L)));
}

}  // namespace

// Whether two rounds refused the same share, as far as their counts tell:
// within two standard deviations of the difference, and five points.
bool HostPace::SameShare(const Measure& a, const Measure& b) {
  const double n = static_cast<double>(std::max(a.answers + b.answers, 1L));
  const double p = (a.refused * static_cast<double>(a.answers) +
                    b.refused * static_cast<double>(b.answers)) /
                   n;
  const double deviation =
      std::sqrt(p * (1 - p) *
                (1 / static_cast<double>(std::max(a.answers, 1L)) +
                 1 / static_cast<double>(std::max(b.answers, 1L))));
  return std::abs(a.refused - b.refused) <= 0.05 + 2 * deviation;
}

std::optional<HostPace::Hold> HostPace::OnAnswer(const HostAnswer& answer) {
  if (!IsSlowDown(answer.status, answer.has_retry_after)) {
    OnGood(answer);
    return std::nullopt;
  }
  if (!ever_) return OnFirstRefusal(answer);
  return OnRefusal(answer);
}

void HostPace::OnGood(const HostAnswer& answer) {
  refused_run_ = 0;
  good_since_hold_ = true;
  last_good_ = answer.at;
  if (!ever_) {
    if (before_good_++ == 0) first_at_ = answer.at;
    return;
  }
  if (refusing_) {
    // It takes requests again: from the probing rate, fast until the
    // next refusal.
    refusing_ = false;
    ceiling_ = std::numeric_limits<double>::infinity();
  }
  if (round_ && answer.at >= round_start_) ++round_good_;
  if (!settled_) {
    NoteFirst(answer);
    if (answer.at >= round_start_ && tail_.size() < kTailKept)
      tail_.push_back(answer.at);
  }
  if (settled_ && rate_ > 0 && answer.sent >= changed_) {
    double step = kFastStep;
    if (rate_ >= ceiling_) {
      // A host that names its waits costs a whole wait for a probe that
      // went too far: it is probed more gently.
      const Clock::duration steady = names_waits_ ? kSteadyNamed : kSteady;
      const double doubling = names_waits_ ? 1 : 0.5;
      const Clock::duration since = answer.at - changed_;
      step = kSlowStep;
      if (since > steady)
        step = std::min(kFastStep,
                        step * std::exp2(Seconds(since - steady) / doubling));
    }
    rate_ += step;
  }
}

std::optional<HostPace::Hold> HostPace::OnFirstRefusal(
    const HostAnswer& answer) {
  ever_ = true;
  settled_ = false;
  RateChanged(answer.at);
  BeginRound(answer.at);
  round_refused_ = 1;
  first_sent_ = last_sent_ = answer.sent;
  first_answers_ = 1;
  Clock::duration length = std::clamp<Clock::duration>(
      answer.at - answer.sent, kFirstHoldLeast, kFirstHoldMost);
  if (answer.retry_after) length = std::min(*answer.retry_after, kLongestHold);
  asked_first_ = answer.retry_after.has_value();
  std::optional<Hold> hold = BeginHold(answer, length, asked_first_);
  if (!hold) {
    // The first signal is told of, whatever it asks.
    hold = Hold{};
    hold->asked = asked_first_;
  }
  return hold;
}

std::optional<HostPace::Hold> HostPace::OnRefusal(const HostAnswer& answer) {
  // Answers come bunched, and refusals can come in a run of dozens between
  // good answers: only a run that lasts a second with none counts.
  if (answer.sent >= hold_start_ && ++refused_run_ >= kRefusingRun &&
      answer.at - last_good_ >= kRefusingTime && !refusing_) {
    return BeginRefusing(answer.at);
  }
  // Refusals of requests sent at another rate, or before a hold that the
  // host asked for, say nothing of the rate now.
  if (!settled_) {
    // The refusals among the answers in flight at the first refusal give
    // the share refused at the rate they went at.
    NoteFirst(answer);
    if (answer.sent < changed_ && answer.at >= round_start_) ++round_refused_;
  }
  if (refusing_ || answer.sent < changed_ ||
      (answer.sent < hold_start_ && Held(answer.at)))
    return std::nullopt;
  if (round_ && answer.at - round_start_ > kStaleRound &&
      hold_start_ < round_start_) {
    // A lone refusal long ago began no round of refusals: this one does.
    // (Across a hold that the host asked for the round goes on: a fixed
    // window is measured from one refusal to the next.)
    round_ = false;
  }
  if (!round_) {
    // A round measures one rate: no fast rise while it lasts.
    BeginRound(answer.at);
    ceiling_ = std::min(ceiling_, rate_);
  }
  ++round_refused_;
  std::optional<Hold> hold;
  if (answer.retry_after && !Held(answer.at) && answer.sent >= hold_start_) {
    // In seconds first: a wait of more seconds than a clock holds
    // overflows the clock's own unit.
    hold = BeginHold(answer, std::min(*answer.retry_after, kLongestHold), true);
    // Once paced, a wait the host names says the rate went a little too
    // far: a tenth lower from it, before the round across it has ended.
    if (settled_ && rate_ > 0 && !refusing_) rate_ *= kFallAcrossHold;
  }
  // A slow host's round ends at fewer refusals, in proportion to its rate:
  // each costs a link.
  const long most_refused =
      rate_ > 0 ? std::clamp(static_cast<long>(rate_ * kRefusedPerRate), 2L,
                             kRoundRefused)
                : kRoundRefused;
  // A round read at one instant (a thread that reads its answers in bunches
  // can read a whole round at once) spans no time to measure a rate by: it
  // goes on to the next bunch.
  if (settled_ && !refusing_ && round_ &&
      answer.at - round_start_ >= kLeastSpan &&
      (round_good_ >= kRoundGood || round_refused_ >= most_refused) &&
      (chance_ <= 0 || round_good_ + round_refused_ >= kChanceRound)) {
    EndRound(answer.at);
  }
  return hold;
}

std::optional<HostPace::Hold> HostPace::BeginHold(const HostAnswer& answer,
                                                  Clock::duration length,
                                                  bool asked) {
  // Holds that no good answer followed: each let one request out, to be
  // refused, and a long list would take a hold a link. The requests then go
  // at a probing rate with no hold: a host that refuses for good fails a
  // list of 10,000 in eight minutes, not a week; one that refused for a few
  // seconds loses a few links, not the list.
  const bool held_before = held_until_ != Clock::time_point();
  if (length > Clock::duration::zero())
    fruitless_ = held_before && !good_since_hold_ ? fruitless_ + 1 : 0;
  good_since_hold_ = false;
  if (fruitless_ >= kFruitlessHolds) return BeginRefusing(answer.at);
  hold_start_ = answer.at;
  held_until_ = answer.at + length;
  if (asked) names_waits_ = true;
  next_send_ = std::max(next_send_, held_until_);
  if (length <= Clock::duration::zero()) return std::nullopt;
  Hold hold;
  hold.length = length;
  hold.asked = asked;
  return hold;
}

void HostPace::RateChanged(Clock::time_point now) {
  changed_ = now;
  sends_ = 0;
}

void HostPace::BeginRound(Clock::time_point now) {
  round_ = true;
  round_start_ = now;
  round_good_ = 0;
  round_refused_ = 0;
}

HostPace::Hold HostPace::BeginRefusing(Clock::time_point now) {
  refusing_ = true;
  settled_ = true;
  round_ = false;
  fell_ = false;
  rate_ = kProbingRate;
  ceiling_ = kProbingRate;
  held_until_ = now;
  next_send_ = now;
  RateChanged(now);
  Hold hold;
  hold.refusing = true;
  return hold;
}

void HostPace::NoteFirst(const HostAnswer& answer) {
  if (answer.at < round_start_) return;
  first_sent_ = std::min(first_sent_, answer.sent);
  last_sent_ = std::max(last_sent_, answer.sent);
  ++first_answers_;
}

HostPace::Measure HostPace::Take(Clock::time_point end) const {
  Measure m;
  const double span = Seconds(std::max(end - round_start_, kLeastSpan));
  m.accepted = static_cast<double>(round_good_) / span;
  m.answered = static_cast<double>(round_good_ + round_refused_) / span;
  m.sent = end > changed_
               ? static_cast<double>(sends_) / Seconds(end - changed_)
               : 0;
  // Paced, what went at once after a pause would make a short round's
  // rate look higher than the pace lets it be.
  if (rate_ > 0) m.sent = std::min(m.sent, rate_);
  m.answers = round_good_ + round_refused_;
  m.refused = m.answers > 0 ? static_cast<double>(round_refused_) /
                                  static_cast<double>(m.answers)
                            : 0;
  return m;
}

void HostPace::SettleFromTail(const Measure& m) {
  // Over the later half of them but the last eighth: the first come mixed
  // with answers that the host let through before its limit was met, and
  // threads busiest then read them late and bunched; the last few may be
  // stragglers that a busy service answered late. Over all of them, the
  // rate of a limit that lets its burst wait came out a tenth too high.
  std::sort(tail_.begin(), tail_.end());
  const size_t from = tail_.size() / 2;
  const size_t to = tail_.size() - tail_.size() / 8;
  double accepted = m.accepted;
  const Clock::duration span =
      to > from + 1 ? tail_[to - 1] - tail_[from] : Clock::duration::zero();
  if (span >= kLeastSpan)
    accepted = static_cast<double>(to - from - 1) / Seconds(span);
  rate_ = std::max(kLeastRate, kMeasuredShare * accepted);
  ceiling_ = rate_;
  // Answers that came within a few milliseconds measure how a busy
  // thread read them more than the host; against a limit that refuses
  // at once they can read half its rate, and no refusal would come to
  // say so: fast from there until the next refusal. A host that names
  // its waits is not probed so, as each probe too far costs a wait.
  if (span < kRoughSpan && MayRiseFast(rate_))
    ceiling_ = std::numeric_limits<double>::infinity();
}

void HostPace::Settle(Clock::time_point now) {
  settled_ = true;
  // The answers of the requests that were in flight at the first refusal:
  // the good ones over the time they took to come.
  const Measure m = Take(last_good_ > round_start_ ? last_good_ : round_start_);
  round_ = false;
  // A host that named its wait and took more before its first refusal than
  // it answered of the requests then in flight counts a window: those may
  // be the next window's, taken at once.
  const bool window =
      asked_first_ && before_good_ >= kRoundGood && before_good_ >= round_good_;
  if (window) {
    // What it took before refusing, over the window, which is at least as
    // long as the wait it names (and the wait, in whole seconds, may end
    // well after the window does).
    const Clock::duration length =
        std::max(round_start_ - first_at_, held_until_ - hold_start_);
    rate_ = std::max(kLeastRate, kMeasuredShare *
                                     static_cast<double>(before_good_) /
                                     Seconds(std::max(length, kLeastSpan)));
    ceiling_ = rate_;
  } else if (round_good_ >= kRoundGood) {
    SettleFromTail(m);
  } else {
    // Too few to measure by their coming, as where few were good or few
    // were in flight: fast from a rough rate until the next refusal.
    // The good ones over the time in which their requests went measure
    // the host's rate roughly, as long as there were a few dozen answers.
    const double span = Seconds(std::max(last_sent_ - first_sent_, kLeastSpan));
    const double sent = static_cast<double>(first_answers_) / span;
    const double accepted = static_cast<double>(round_good_) / span;
    rate_ = std::max(kProbingRate, accepted);
    if (first_answers_ < kRoundRefused)
      rate_ = std::max(rate_, sent * kBlindShare);
    ceiling_ = std::numeric_limits<double>::infinity();
  }
  tail_.clear();
  tail_.shrink_to_fit();
  // The first measure is no base to tell chance from: the answers it is
  // made of were let through before the limit was met as well as after,
  // and the next round's accepted rate falls from it as chance's would.
  fell_ = false;
  RateChanged(now);
  next_send_ = now;
}

bool HostPace::FollowsFall(const Measure& m) const {
  const double sent = m.sent;
  const double before = before_.sent;
  // The accepted rate fell as the rate sent did, within a quarter, and
  // nearer to that than to staying as it was, as a limit's would: after
  // a fall to 0.85 the limit's accepted rate, unmoved, is within a
  // quarter of following too.
  const double follow = before_.accepted > 0 && sent > 0
                            ? (m.accepted / before_.accepted) / (sent / before)
                            : 0;
  const double limit_follow = sent > 0 ? before / sent : 0;
  // And, where the share is large enough for its counts to tell, it
  // stayed nearer to what it was than to what a limit that took the round
  // before's rate would refuse now: the shares are counts, which a
  // thread's bunches do not move as they move the rates of a round of a
  // few milliseconds. A share of a few in a hundred is a refusal or two a
  // round, and tells nothing so.
  const double limit_share =
      sent > 0 ? std::max(0.0, 1 - before * (1 - before_.refused) / sent) : 0;
  return sent <= kTellingFall * before && follow >= 1 / kFollowWithin &&
         follow <= std::min(kFollowWithin, std::sqrt(limit_follow)) &&
         SameShare(before_, m) && m.refused < kMostChance &&
         (before_.refused < kShareTells ||
          std::abs(m.refused - before_.refused) <
              std::abs(m.refused - limit_share));
}

void HostPace::EndRound(Clock::time_point now) {
  const Measure m = Take(now);
  round_ = false;
  const bool within_chance =
      chance_ > 0 && m.refused <= chance_ + ChanceMargin(chance_, m.answers);
  // Only the round that follows a fall closely tells whether it helped: a
  // fall that did brings no round for a while. Nor does a round across a
  // wait the host named: the wait brings its accepted rate and its rate
  // sent down together, as chance would, and a limit so taken for chance
  // goes unpaced into a wait at each refusal, for the rest of the list.
  const bool tells = fell_ && round_start_ - changed_ < kFallTells &&
                     hold_start_ < round_start_;
  fell_ = false;
  if (tells && !within_chance && FollowsFall(m)) {
    // Slowing down brought the accepted rate down with it: the refusals
    // are chance, not a limit. Back to the rate before (none, when
    // chance is first told), and refusals of this share are let be; a
    // limit beside them shows again as a share above it.
    rate_ = chance_ > 0 ? fell_from_ : 0;
    chance_ = (before_.refused * static_cast<double>(before_.answers) +
               m.refused * static_cast<double>(m.answers)) /
              static_cast<double>(std::max(before_.answers + m.answers, 1L));
    ceiling_ = rate_;
    RateChanged(now);
    return;
  }
  if (within_chance) {
    // Unpaced, a round within chance refines the share known; paced, it
    // would follow a limit's share up as a probe rises, and is let be.
    if (rate_ <= 0) chance_ += kChanceWeight * (m.refused - chance_);
    return;
  }
  // A round of refusals with hardly a good answer measures little (a
  // thread can read a dozen refusals in one go): the rate falls to an
  // eighth at most then, and rises fast from there until the next round
  // measures again, but for a host that names its waits, whose probes cost
  // a wait each.
  double next = kMeasuredShare * m.accepted;
  const double least = (rate_ > 0 ? rate_ : m.answered) * kMostFall;
  const bool blind = next < least && MayRiseFast(least);
  next = std::max(next, least);
  // A round across a wait the host named counts the wait as the host's
  // time: right for a fixed window, whose count it spreads over the
  // window, but a bucket that named a wait only because a probe went a
  // little too far took that wait from us, not from its rate. So the rate
  // falls by a tenth at most then; a window that is still met falls again.
  if (rate_ > 0 && hold_start_ >= round_start_)
    next = std::max(next, rate_ * kFallAcrossHold);
  next = std::max(kLeastRate, next);
  if (rate_ <= 0 || next < rate_) {
    fell_ = true;
    fell_from_ = rate_;
    before_ = m;
    rate_ = next;
  }
  ceiling_ = blind ? std::numeric_limits<double>::infinity() : rate_;
  RateChanged(now);
}

bool HostPace::MayRiseFast(double rate) const {
  return !names_waits_ && rate >= kFastLeast;
}

Clock::time_point HostPace::NextSend(Clock::time_point now) {
  if (Held(now)) return held_until_;
  if (!settled_) Settle(now);
  if (rate_ <= 0) return now;
  return std::max(now, next_send_);
}

void HostPace::OnSend(Clock::time_point now) {
  ++sends_;
  if (rate_ <= 0) return;
  next_send_ = std::max(next_send_, now - kCatchUp) +
               std::chrono::duration_cast<Clock::duration>(
                   std::chrono::duration<double>(1 / rate_));
}

}  // namespace quernfeld::http
