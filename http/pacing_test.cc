#include "http/pacing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quernfeld::http {
namespace {

using Clock = HostPacer::Clock;

// A host that serves 4 at once, met at the start: 7 requests go, 4 are
// served and 3 refused back to back at 4 served. The 4 served stay in
// flight.
struct LimitedHost {
  HostPacer pacer;
  std::vector<size_t> woken;
  std::vector<InFlightLimit::Ticket> served;
  const std::string host = "media.example";

  LimitedHost() {
    pacer.SetWaker([this](size_t worker) { woken.push_back(worker); });
    std::vector<InFlightLimit::Ticket> tickets(7);
    for (auto& t : tickets) {
      const Clock::time_point now = Clock::now();
      EXPECT_LE(pacer.Admit(host, now, 0, &t), now);
    }
    for (size_t i = 0; i < tickets.size(); ++i) {
      const bool refused = i >= 4;
      Answer(&tickets[i], refused ? 503 : 200);
      if (refused) pacer.OnEnd(host, tickets[i]);
    }
    served.assign(tickets.begin(), tickets.begin() + 4);
  }
  void Answer(InFlightLimit::Ticket* ticket, long status) {
    const Clock::time_point now = Clock::now();
    pacer.OnAnswer(host, HostAnswer{now, now, status, false, std::nullopt},
                   status == 503 ? "503 Service Unavailable" : "200 OK",
                   ticket);
  }
};

TEST(HostPacerTest, AThreadHeldWhileARefusedPlaceCoolsLearnsWhenItFrees) {
  LimitedHost h;
  ASSERT_TRUE(h.woken.empty());
  // One served stream ends, and a request goes into its place.
  h.pacer.OnEnd(h.host, h.served[0]);
  InFlightLimit::Ticket into;
  Clock::time_point now = Clock::now();
  ASSERT_LE(h.pacer.Admit(h.host, now, 0, &into), now);
  // Thread 1 asks while all 4 places are taken: it waits for an end.
  InFlightLimit::Ticket held;
  now = Clock::now();
  EXPECT_EQ(h.pacer.Admit(h.host, now, 1, &held), Clock::time_point::max());
  EXPECT_TRUE(h.pacer.holds_back());
  // The request sent into the place is refused, as a place that the host
  // freed late refuses it, and ends: a place is free, but cools first.
  h.Answer(&into, 503);
  h.pacer.OnEnd(h.host, into);
  // Nothing else of the host ends for a stream's time: thread 1 must learn
  // of the cool's end now, or it waits for an end that is a stream away.
  ASSERT_EQ(h.woken, std::vector<size_t>{1});
  now = Clock::now();
  const Clock::time_point next = h.pacer.Admit(h.host, now, 1, &held);
  // Its place may have cooled already, and the request gone.
  if (next > now) {
    EXPECT_LT(next, now + std::chrono::milliseconds(100));
    std::this_thread::sleep_until(next);
    now = Clock::now();
    EXPECT_LE(h.pacer.Admit(h.host, now, 1, &held), now);
  }
  EXPECT_TRUE(held.counted);
}

}  // namespace
}  // namespace quernfeld::http
