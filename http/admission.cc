// The rules of a thread's slots and the measurements behind their
// constants. Plain arithmetic, run by the thread whose SlotPolicy it is.
#include "http/admission.h"

#include <algorithm>
#include <limits>

namespace quernfeld::http {
namespace {

// Where the network is fast, more connections to one proxy or host cost
// more than they bring: libcurl walks the host's connections for every new
// request, each connection costs both ends a handshake and holds buffers. A
// few dozen at once keep the CPUs busy, and more were slower and held
// more memory on both small and large machines.
constexpr long kInitialSlots = 128;    // for all threads taking work
constexpr long kMinInitialSlots = 16;  // for one thread

// Behind a long round trip or paced streams the thread idles with so few,
// and the list would take one stream's time for every few dozen of it: a
// window in which requests queued, every slot was taken and the thread
// waited more than kIdleShare of the time grows the slots kGrowth times,
// up to the cap. Fourfold, so that even on a busy machine, whose windows
// are not all idle, a list of thousands behind a long round trip is all in
// flight before the first answers come.
constexpr double kIdleShare = 0.5;
constexpr long kGrowth = 4;

// A thread also idles when the service cannot keep up, and there more slots
// only lengthen its queue, costing time and several times the memory when every
// idle window grew. A busy service answers every few milliseconds; across a
// long round trip no answer begins for a window or more. So a window grows only
// without a status line in it and with fewer than kQuietAnswers a window of
// late. One silent window alone was not enough: against a busy TLS server a
// thread now and then saw one, and such runs took far more CPU. A thread that
// had a few answers a window grows after several silent windows; one that had a
// single answer, after two. Against a service that limits its rate by holding
// requests back, the answers come sparse, one every few windows: with a single
// silent window after one of them enough, the slots of some runs grew fourfold
// before the limit was met, and many more requests were refused. A window in
// which the slots filled does not count: its requests were just sent, and a
// service that is slow to take a first burst of connections, or one that holds
// requests back to limit its rate, would have them grow fourfold before it
// answered any.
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

namespace {

// A host limited to `limit` at once is asked for a sixteenth less: a few of
// the requests counted as served have ended at the host already, their
// last bytes not yet read, and another client of the same address takes
// its share too. Below 16 it is asked for the limit itself: one less would
// cost a fourth of the speed at 4.
long HoldFor(long limit) { return std::max(1L, limit - limit / 16); }

// How many more than `served` may count as served at about the same
// number: one, for an end not yet read. A sixteenth let two links that
// were down among a thousand streams, 11 served answers apart, read as a
// limit; the refusals of a limit met come back to back.
long Tolerance(long) { return 1; }

// A probe beyond the limit goes after this many rounds of the limit's
// served answers at first; each refused one doubles the wait, up to
// kLongestProbeWait rounds. A short list under a small limit then loses
// fewer links to probes than to the start; with half the wait the probes
// lost half as many again.
constexpr long kFirstProbeWait = 8;
constexpr long kLongestProbeWait = 64;
// Refusals between served answers are chance once they come at a 32nd of
// the served answers or more, over kChanceRounds rounds of the limit since
// it was found: a share of 5 % refused at random otherwise held a list to a
// few at once, each refusal one fewer.
constexpr long kChanceShare = 32;
// The served answers among which a host's requests may show that they end
// within their round trip.
constexpr long kShortTells = 2 * kStartInFlight;
// Refusals back to back at about one number served that make a limit at
// the start: two came of links that were down, one after the other, in a
// list with one in twenty down.
constexpr long kStartTells = 3;
constexpr long kChanceRounds = 2;
constexpr long kNewsAnswers = 32;
// After a probe that was taken, the next goes after a fourth of the limit's
// served answers: a limit that doubled is found in a few of its rounds.
constexpr long kClimbShare = 4;

// How long the place of a refused request cools, at least and at most. A
// place that a loaded host frees late takes a few milliseconds; so does an
// end read late by a busy thread. Against links refused for themselves (a
// stream that is down), each refusal costs a place for the cool, and the
// cool, doubled whenever the next link is down too, reaches the longest:
// a twentieth of a stream of a second.
constexpr std::chrono::milliseconds kShortestCool{1};
constexpr std::chrono::milliseconds kLongestCool{50};

constexpr long kWidest = std::numeric_limits<long>::max() / 4;

}  // namespace

long InFlightLimit::Allowed() const {
  if (!starting_) return probing_ ? limit_ + 1 : hold_;
  // A refusal that may be the limit's: the places of the refused are not
  // filled again, as each request sent into them would be refused as well,
  // and one goes beyond the most served, to see whether the host serves
  // more. A link that was down costs
  // a few requests held for part of a round trip. Not for a host left
  // unheld, whose requests end within their round trip: few are served at
  // any moment there, and the served number could not show the way out.
  if (start_refused_ > 0 && window_ < kWidest)
    return std::max(start_low_, served_) + 1;
  return window_;
}

void InFlightLimit::Expire(Clock::time_point now) {
  if (cooling_ > 0 && now >= cool_until_) {
    cooled_ += cooling_;
    cooling_ = 0;
  }
}

bool InFlightLimit::MayStart(Clock::time_point now) {
  Expire(now);
  return Room();
}

InFlightLimit::Clock::time_point InFlightLimit::CoolEnd() const {
  if (cooling_ == 0 || in_flight_ >= Allowed()) return Clock::time_point::max();
  return cool_until_;
}

void InFlightLimit::Cool(const Ticket& ticket, Clock::time_point now) {
  // Refused again once it had cooled: the place takes longer to free.
  if (ticket.after_cool)
    cool_ = std::min<Clock::duration>(2 * cool_, kLongestCool);
  else
    cool_ = std::max<Clock::duration>(cool_, now - ticket.sent);
  cool_ = std::max<Clock::duration>(cool_, kShortestCool);
  ++cooling_;
  cool_until_ = std::max(cool_until_, now + cool_);
}

InFlightLimit::Ticket InFlightLimit::Start(Clock::time_point now) {
  Expire(now);
  Ticket t;
  t.counted = true;
  t.sent = now;
  if (cooled_ > 0) {
    --cooled_;
    t.after_cool = true;
  }
  t.probe = !starting_ && in_flight_ >= limit_;
  t.era = era_;
  t.ends = ended_;
  ++in_flight_;
  // One probe at a time: the next waits for its answer.
  if (t.probe) probing_ = false;
  return t;
}

void InFlightLimit::End(const Ticket& ticket, Clock::time_point now) {
  if (!ticket.counted) return;
  Settle(now);
  --in_flight_;
  if (ticket.served) {
    --served_;
    ++ended_;
    // Before the probe is believed, no more than the limit are served.
    if (served_ <= limit_) confirm_ = false;
  }
}

void InFlightLimit::Limit(long served) {
  limit_ = served;
  climb_ = 1;
  taken_ = 0;
  hold_ = HoldFor(limit_);
  stood_ = 0;
  ++era_;
  high_ = 0;
  since_probe_ = 0;
  probing_ = false;
  probe_after_ = kFirstProbeWait * limit_;
}

void InFlightLimit::Contradicted() {
  // A limit refuses again after a fall only while the requests above it
  // drain, none of them served; a place freed late at the host refuses one
  // now and then. Refusals between served answers that keep coming at a
  // share of them are chance, or an outage of some.
  if (++unexplained_ < kChanceTells || answers_ < kChanceRounds * limit_ ||
      unexplained_ * kChanceShare < answers_)
    return;
  // The limit is not dropped: taken for chance, refusals of a limit (a
  // place freed late, at a loaded host) would let the rest of the list go
  // at once and lose most of it; a limit read from links that are down
  // costs time, not links. It is probed at once instead, and climbs,
  // twice as far each probe taken, if the host takes more.
  chance_ = true;
  if (!starting_) {
    since_probe_ = 0;
    probe_after_ = 1;
  }
}

void InFlightLimit::Climb(long served) {
  // It took one more: its limit rose, or was read low (from a refusal of
  // another cause, a link whose stream is down), or what refused was a
  // rate that more at once does not reach. Higher, and the next probe
  // soon, each step twice the last while they are taken: a refused probe
  // costs one link, and the first non-probe refused above the limit brings
  // it back down, where starting over would cost as many as the rise.
  limit_ = std::max(limit_ + climb_, served);
  // One taken alone may have found a place that had just freed, before its
  // end was read: the steps grow from the second in a row.
  if (taken_++ > 0) climb_ = std::min(kWidest, 2 * climb_);
  hold_ = HoldFor(limit_);
  stood_ = 0;
  since_probe_ = 0;
  probe_after_ = std::max(1L, limit_ / kClimbShare);
}

void InFlightLimit::Settle(Clock::time_point now) {
  if (!confirm_ || now < confirm_at_) return;
  confirm_ = false;
  if (confirm_era_ == era_ && served_ > limit_) Climb(served_);
}

void InFlightLimit::ServedAtStart(const Ticket& ticket, long served) {
  if (start_refused_ > 0 && served > start_low_ + Tolerance(start_low_)) {
    // The host serves more at once than when it refused: that refusal
    // was of the link, not of the number (a stream that is down).
    start_refused_ = start_served_ = 0;
  }
  if (start_refused_ > 0) {
    // A refusal came that may be the limit's: the window waits for the
    // answers of the rest in flight rather than sending more into it. A
    // round of served answers that brings no more forgets it.
    if (++start_answers_ >= window_) start_refused_ = start_served_ = 0;
    return;
  }
  if (++served_ever_ <= kShortTells && ended_ - ticket.ends >= served) {
    // Among the first answers, as many ended during its round trip as
    // are served now: the host's requests take no longer than that, and
    // each is done before many more could pile up. Holding them back
    // would only cost round trips, and a pace would measure the window
    // instead of the host. Only among the first: later, a host whose
    // requests were held back (by its pace) serves few when a wave of
    // long ones ends, which says nothing of their length.
    window_ = kWidest;
  } else {
    // Twice what the host is seen to serve at once: a served stream stays
    // in flight and answers only once, so this doubles the window each
    // round trip however the answers are spread over it. Never more: at a
    // limit the served answers of a round come before its refusals, and
    // a window grown on each of them sent more into the limit before the
    // first refusal was read.
    window_ = std::max(window_, std::min(kWidest, 2 * served));
  }
}

void InFlightLimit::Served(Ticket* ticket, Clock::time_point now) {
  ticket->served = true;
  // The cool was long enough: a little shorter next time, so that a host
  // that freed a place late once does not cost every later refusal a long
  // cool. An eighth, since with a third of the links down at random a
  // fourth let the cool climb to its longest and stay there.
  if (ticket->after_cool) cool_ = cool_ * 7 / 8;
  const long served = ++served_;
  ++served_since_;
  if (starting_) {
    ServedAtStart(*ticket, served);
    return;
  }
  ++answers_;
  ++stood_;
  if (ticket->era == era_) high_ = std::max(high_, served);
  if (ticket->probe && ticket->era == era_ && served > limit_ && !chance_) {
    // Served beyond the limit: believed once as many are served still a
    // while later. The host may have taken it into the place of a stream
    // it had ended, whose end is read in the same moment or just after,
    // and that would raise the limit past the host's.
    confirm_ = true;
    confirm_era_ = era_;
    confirm_at_ =
        now + 2 * std::max<Clock::duration>(now - ticket->sent, kShortestCool);
    since_probe_ = 0;
    return;
  }
  // Taken for chance, fewer are served than are in flight, and a probe
  // taken is enough.
  if (ticket->probe && ticket->era == era_ && chance_) {
    Climb(served);
    return;
  }
  if (ticket->probe) {
    // Taken while fewer were served than the limit, as others in flight
    // had yet to be answered: it says nothing either way.
    since_probe_ = 0;
    return;
  }
  if (served > limit_ && ticket->era != era_) {
    // Requests sent before the limit was read, served after: the host
    // serves that many. (Not one sent since: the served count includes
    // streams that the host has ended and whose end is still on its way,
    // and short ones would raise the limit past the host's.)
    limit_ = served;
    hold_ = HoldFor(limit_);
    stood_ = 0;
  }
  if (!probing_ && ++since_probe_ >= probe_after_) probing_ = true;
}

void InFlightLimit::RefusedAtStart(long served) {
  // A limit refuses every request beyond it, at about the same number
  // served, and serves no more meanwhile; a link that is down is refused
  // whatever else is served. So the limit is taken at a second refusal
  // with none served above the first's number since, at the most that
  // either saw served; the answers of the others in flight may still be
  // on their way, and those that come served raise it.
  // One far from the first is a new first.
  if (start_refused_ > 0 && served > start_low_ + Tolerance(start_low_))
    start_refused_ = start_served_ = 0;
  if (start_refused_++ == 0) {
    start_low_ = served;
    start_answers_ = 0;
  }
  start_served_ = std::max(start_served_, served);
  if (start_refused_ < kStartTells) return;
  starting_ = false;
  Limit(start_served_);
  start_refused_ = start_served_ = 0;
}

bool InFlightLimit::OnAnswer(Ticket* ticket, bool refused,
                             Clock::time_point now) {
  if (!ticket->counted) return false;
  Settle(now);
  if (!refused) {
    Served(ticket, now);
    return false;
  }
  // At the start the places of the refused stay empty anyway (Allowed);
  // refused while none is served, the host is down, not full.
  if (!starting_ && served_ > 0) Cool(*ticket, now);
  if (ticket->probe && !starting_ && ticket->era == era_) {
    // Taken for chance, a refused probe is as likely the link's: the climb
    // keeps its step, and the waits between probes grow from a round.
    since_probe_ = 0;
    probe_after_ = std::min(
        std::max(2 * probe_after_, (chance_ ? 1 : kFirstProbeWait) * limit_),
        kLongestProbeWait * limit_);
    if (chance_) return false;
    climb_ = 1;
    taken_ = 0;
    return true;
  }
  if (chance_) return false;
  const long served = served_;
  // A host that refuses for the number at once serves that many while it
  // refuses, and they go on being served: refused while none is, or while
  // more ended during the request's round trip than are served now, as
  // when each takes no time, it refused for something else (its rate, a
  // share, an outage), which the pace sees to.
  const bool at_once = served > 0 && ended_ - ticket->ends < served;
  if (!at_once) {
    if (served == 0 && !starting_ && ticket->era == era_ && !ticket->probe)
      Contradicted();
    return false;
  }
  if (starting_) {
    RefusedAtStart(served);
    return true;
  }
  // Sent before the limit last changed, at another number at once.
  if (ticket->era != era_) return true;
  if (served >= limit_) return true;
  // Refused below the limit: it fell, or a link is down, or chance. A limit
  // that fell refuses every request above it, back to back as the ones
  // above it end and are replaced; a link that is down, or chance, one
  // here and there between served answers. So the limit falls at a second
  // refusal with no served answer since the first; one alone counts
  // against it.
  const bool back_to_back = falling_ && served_since_ == 0;
  falling_ = true;
  served_since_ = 0;
  if (!back_to_back) {
    if (high_ > 0) Contradicted();
    return !chance_;
  }
  falling_ = false;
  Limit(served);
  return true;
}

long InFlightLimit::News() {
  // Told once the limit has stood for kChanceRounds rounds of its served
  // answers, and kNewsAnswers at least, so that links that are down, read
  // as a limit for a moment, are not told as one.
  if (logged_ || starting_ || chance_ || Room() ||
      stood_ < std::max(kNewsAnswers, kChanceRounds * limit_))
    return 0;
  logged_ = true;
  return limit_;
}

}  // namespace quernfeld::http
