#include "http/admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "http/headers.h"

namespace quernfeld::http {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// A window of the usual 10 ms in which the thread waited `idle`.
Window W(microseconds idle, long answers, long active, size_t queued) {
  return Window{milliseconds(10), idle, answers, active, queued};
}

constexpr microseconds Ms(long ms) { return milliseconds(ms); }

TEST(AdmissionTest, InitialSlotsShare128AmongThreadsAtLeast16Each) {
  struct Case {
    size_t threads;
    long slots;
  } cases[] = {{1, 128}, {2, 64},  {4, 32}, {8, 16},
               {9, 16},  {15, 16}, {64, 16}};
  for (const Case& c : cases) {
    EXPECT_EQ(InitialSlots(c.threads), c.slots) << c.threads << " threads";
  }
}

TEST(AdmissionTest, SlotsAfterSequencesOfWindows) {
  struct Case {
    const char* name;
    size_t threads;  // taking work, for the initial slots
    long cap;
    std::vector<Window> windows;
    std::vector<long> slots;  // after each window
  } cases[] = {
      {"10,000 links behind a long round trip: fourfold while silent, up to "
       "the cap",
       4,
       2490,
       {W(Ms(10), 0, 32, 9968), W(Ms(10), 0, 128, 9872),
        W(Ms(10), 0, 512, 9488), W(Ms(10), 0, 2048, 7952),
        W(Ms(10), 0, 2490, 7510), W(Ms(10), 100, 2490, 7510)},
       {128, 512, 2048, 2490, 2490, 2490}},
      {"paced streams: a few answers a window, then the fifth silent one "
       "grows",
       4,
       2490,
       {W(Ms(9), 5, 32, 968), W(Ms(9), 5, 32, 963), W(Ms(9), 5, 32, 958),
        W(Ms(10), 0, 32, 958), W(Ms(10), 0, 32, 958), W(Ms(10), 0, 32, 958),
        W(Ms(10), 0, 32, 958), W(Ms(10), 0, 128, 862)},
       {32, 32, 32, 32, 32, 32, 32, 128}},
      {"a busy local server: idle windows, but answers keep coming",
       4,
       2490,
       {W(Ms(7), 3, 32, 9000), W(Ms(7), 2, 32, 8998), W(Ms(8), 4, 32, 8994),
        W(Ms(7), 1, 32, 8993), W(Ms(9), 1, 32, 8992), W(Ms(9), 1, 32, 8991)},
       {32, 32, 32, 32, 32, 32}},
      {"a busy TLS server with an odd silent window",
       4,
       2490,
       {W(Ms(8), 2, 32, 900), W(Ms(8), 2, 32, 898), W(Ms(8), 0, 32, 898),
        W(Ms(8), 2, 32, 896), W(Ms(9), 0, 32, 896)},
       {32, 32, 32, 32, 32}},
      {"2,000 links behind 100 ms on 2 busy CPUs: only the idle windows grow",
       2,
       4994,
       {W(Ms(4), 0, 64, 1936), W(Ms(8), 0, 64, 1936), W(Ms(3), 0, 256, 1744),
        W(Ms(9), 0, 256, 1744), W(Ms(6), 0, 1024, 976), W(Ms(6), 0, 2000, 0)},
       {64, 256, 256, 1024, 4096, 4096}},
      {"2,000 links behind 100 ms on 15 CPUs, 4 threads taking work",
       4,
       2490,
       {W(Ms(10), 0, 32, 468), W(Ms(10), 0, 128, 372), W(Ms(10), 0, 500, 0)},
       {128, 512, 512}},
      {"a long round trip with the work spread over 15 threads",
       15,
       664,
       {W(Ms(10), 0, 16, 651), W(Ms(10), 0, 64, 603), W(Ms(10), 0, 256, 411),
        W(Ms(10), 0, 664, 3)},
       {64, 256, 664, 664}},
      {"idle by half exactly does not grow, a microsecond more does",
       4,
       2490,
       {W(Ms(5), 0, 32, 100), W(Ms(5) + microseconds(1), 0, 32, 100)},
       {32, 128}},
      {"a longer window counts its idleness against its own length",
       4,
       2490,
       {Window{milliseconds(30), Ms(14), 0, 32, 100},
        Window{milliseconds(30), Ms(16), 0, 32, 100}},
       {32, 128}},
      {"a single answer, then silence: the second silent window grows",
       4,
       2490,
       {W(Ms(10), 1, 32, 100), W(Ms(10), 0, 32, 100), W(Ms(10), 0, 32, 100),
        W(Ms(10), 0, 32, 100)},
       {32, 32, 128, 128}},
      {"a window in which the slots filled is not yet silence: the next one "
       "grows",
       4,
       2490,
       {Window{milliseconds(10), Ms(10), 0, 32, 100, false},
        W(Ms(10), 0, 32, 100)},
       {32, 128}},
      {"nothing grows without requests waiting or with slots free",
       4,
       2490,
       {W(Ms(10), 0, 32, 0), W(Ms(10), 0, 31, 5), W(Ms(10), 0, 32, 1)},
       {32, 32, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlotPolicy policy;
    policy.Respread(c.threads, false);
    policy.SetCap(c.cap);
    std::vector<long> got;
    for (const Window& w : c.windows) {
      policy.EndWindow(w);
      got.push_back(policy.slots());
    }
    EXPECT_EQ(got, c.slots);
  }
}

TEST(AdmissionTest, CapAndSpreadBoundTheSlots) {
  SlotPolicy policy;
  EXPECT_EQ(policy.slots(), 0);
  // A thread beyond the first few: no connections, so no slots.
  policy.Respread(4, false);
  policy.SetCap(0);
  EXPECT_EQ(policy.slots(), 0);
  EXPECT_FALSE(policy.MayGrow(10));
  // The work spreads over 15 threads: it starts as it would have then.
  policy.Respread(15, false);
  policy.SetCap(664);
  EXPECT_EQ(policy.slots(), 16);
  EXPECT_TRUE(policy.MayGrow(1));
  EXPECT_FALSE(policy.MayGrow(0));
  // A cap below the slots holds them down, and a higher one lets them be.
  policy.SetCap(10);
  EXPECT_EQ(policy.slots(), 10);
  policy.SetCap(664);
  EXPECT_EQ(policy.slots(), 16);
  policy.EndWindow(W(Ms(10), 0, 16, 100));
  EXPECT_EQ(policy.slots(), 64);
  // A thread that has work keeps its slots when the spread changes; one
  // that has none starts over.
  policy.Respread(15, true);
  policy.SetCap(664);
  EXPECT_EQ(policy.slots(), 64);
  policy.Respread(4, false);
  policy.SetCap(664);
  EXPECT_EQ(policy.slots(), 32);
  policy.SetCap(32);
  EXPECT_FALSE(policy.MayGrow(100)) << "at the cap";
}

TEST(AdmissionTest, WorkSpreadsOnceAtTheFourthLargeBody) {
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    std::vector<int64_t> lengths;  // announced by the answers, in order
    std::vector<size_t> spreads;   // the answers (from 1) that spread it
  } cases[] = {
      {"four bodies of 1 MiB", {kMiB, kMiB, kMiB, kMiB}, {4}},
      {"only once however many follow",
       {kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB},
       {4}},
      {"a byte short of 1 MiB never",
       {kMiB - 1, kMiB - 1, kMiB - 1, kMiB - 1, kMiB - 1},
       {}},
      {"small and unannounced bodies between do not count",
       {4 * kMiB, -1, 65536, 2 * kMiB, 0, kMiB, 100000, 8 * kMiB, 5 * kMiB},
       {8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long large = 0;
    std::vector<size_t> got;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      if (IsLargeBody(c.lengths[i]) && SpreadsAt(++large)) got.push_back(i + 1);
    }
    EXPECT_EQ(got, c.spreads);
  }
}

TEST(AdmissionTest, FirstThreadsAndWhoPassesOnARequest) {
  struct First {
    size_t threads, first;
  } firsts[] = {{1, 1}, {2, 2}, {4, 4}, {5, 4}, {15, 4}};
  for (const First& f : firsts) {
    EXPECT_EQ(FirstSpread(f.threads), f.first) << f.threads << " threads";
  }
  struct Case {
    size_t index, spread, threads;
    bool passes;
  } cases[] = {
      {0, 4, 15, false},  // before the spread
      {0, 15, 15, true},   {3, 15, 15, true},
      {4, 15, 15, false},                     // not one of the first
      {14, 15, 15, false}, {0, 2, 2, false},  // every thread is a first one
      {0, 4, 4, false},    {0, 5, 5, true},
      {4, 5, 5, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PassesOnWhenFull(c.index, c.spread, c.threads), c.passes)
        << "thread " << c.index << ", spread " << c.spread << " of "
        << c.threads;
  }
}

// One step of a host's life: an answer (sent and come at the times given,
// in milliseconds from the start), or a look at when the next request may
// go and at what rate.
struct PaceStep {
  enum Kind { kAnswer, kNext } kind;
  double sent_ms, at_ms;  // kNext: `at_ms` is now
  long status;
  const char* retry_after;  // the header's text; null for none
  double want_ms;  // kAnswer: the hold it begins, -1 for none; kNext: when
  double rate;     // afterwards, in requests a second; -1: not looked at
};

// An answer's want_ms when the host counts as refusing every request.
constexpr double kRefusing = -2;

PaceStep Answer(double sent, double at, long status, const char* retry_after,
                double hold_ms, double rate = -1) {
  return {PaceStep::kAnswer, sent, at, status, retry_after, hold_ms, rate};
}
PaceStep Next(double now, double when, double rate = -1) {
  return {PaceStep::kNext, 0, now, 0, nullptr, when, rate};
}
// Requests sent every `every_ms` from `from_ms`, when the pace lets them.
std::vector<PaceStep> Sends(int count, double from_ms, double every_ms) {
  std::vector<PaceStep> steps;
  steps.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    steps.push_back(
        {PaceStep::kNext, 0, from_ms + i * every_ms, 0, nullptr, -1, -1});
  return steps;
}
// `count` good answers of requests sent at `sent`, coming every `every_ms`
// from `from_ms` on.
std::vector<PaceStep> Goods(int count, double sent, double from_ms,
                            double every_ms) {
  std::vector<PaceStep> steps;
  steps.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    steps.push_back(Answer(sent, from_ms + i * every_ms, 200, nullptr, -1));
  return steps;
}
// `count` answers of requests sent at `sent`, coming every `every_ms` from
// `from_ms` on, every `nth` of them refused.
std::vector<PaceStep> Mixed(int count, int nth, double sent, double from_ms,
                            double every_ms) {
  std::vector<PaceStep> steps;
  steps.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    steps.push_back(Answer(sent, from_ms + i * every_ms,
                           i % nth == 0 ? 429 : 200, nullptr, -1));
  }
  return steps;
}
std::vector<PaceStep> Join(std::vector<std::vector<PaceStep>> parts) {
  std::vector<PaceStep> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(AdmissionTest, HostPaceAfterSequencesOfAnswers) {
  // The wall clock at the start, for the HTTP dates: Sun, 06 Nov 1994
  // 08:49:37 GMT.
  constexpr std::time_t kWall = 784111777;
  struct Case {
    const char* name;
    std::vector<PaceStep> steps;
  } cases[] = {
      {"good answers only: never paced",
       Join({Goods(3, 0, 1, 1),
             {Next(5, 5, 0), Answer(5, 6, 404, nullptr, -1),
              Answer(6, 7, 503, nullptr, -1), Next(8, 8, 0)}})},
      {"429 with Retry-After 1: held a second, then 95 % of the rate at which "
       "the answers in flight got through after the refusal",
       Join({{Answer(0, 2, 429, "1", 1000), Next(3, 1002, 0),
              Answer(1, 3, 429, "1", -1)},
             Goods(30, 1, 4, 2),  // 500 a second
             {Next(500, 1002), Next(1002, 1002, 475)}})},
      {"429 with no Retry-After: held as long as it took to come, at least "
       "50 ms; later refusals hold nothing",
       Join({{Answer(0, 1, 429, nullptr, 50), Next(10, 51)},
             Goods(30, 0, 2, 1),
             {Next(51, 51), Answer(51, 52, 429, nullptr, -1),
              Answer(0, 300, 429, nullptr, -1)}})},
      {"and at most half a second",
       {Answer(0, 2000, 429, nullptr, 500), Next(2010, 2500)}},
      {"64 refusals in a row with no good answer: 20 requests a second, "
       "told once, with no hold; a good answer, and it rises fast again",
       Join({{Answer(0, 1, 429, nullptr, 50), Next(60, 60)},
             std::vector<PaceStep>(63, Answer(60, 70, 429, nullptr, -1)),
             {Answer(60, 71, 429, nullptr, kRefusing, 20),
              Answer(60, 72, 429, nullptr, -1), Next(72, 72, 20),
              Answer(72, 80, 200, nullptr, -1, 24)}})},
      {"503 with Retry-After in seconds holds; 503 without it does not",
       {Answer(0, 1, 503, nullptr, -1), Answer(0, 2, 503, "3", 3000),
        Next(2, 3002)}},
      {"503 with Retry-After as an HTTP date, in each of its three forms",
       {Answer(0, 0, 503, "Sun, 06 Nov 1994 08:49:39 GMT", 2000),
        Next(2000, 2000), Answer(2000, 2000, 200, nullptr, -1),
        Answer(2000, 2000, 503, "Sunday, 06-Nov-94 08:49:44 GMT", 5000),
        Next(7000, 7000), Answer(7000, 7000, 200, nullptr, -1),
        Answer(7000, 7000, 503, "Sun Nov  6 08:49:47 1994", 3000)}},
      {"a date gone by asks for no wait, yet the first is a signal",
       {Answer(0, 0, 429, "Sun, 06 Nov 1994 08:49:00 GMT", 0), Next(0, 0)}},
      {"garbage, a negative count and a fraction name no wait",
       {Answer(0, 0, 429, "soon", 50), Next(50, 50),
        Answer(50, 50, 200, nullptr, -1), Answer(50, 50, 429, "-5", -1),
        Answer(50, 51, 503, "1.5", -1)}},
      {"a year away, or more seconds than a clock holds, waits a minute",
       {Answer(0, 0, 429, "31536000", 60000), Next(60000, 60000),
        Answer(60000, 60000, 429, "99999999999999999999", 60000)}},
      {"the answers of requests sent before the hold begin none, nor does a "
       "signal during it",
       {Answer(0, 10, 429, "2", 2000), Answer(5, 11, 429, "2", -1),
        Answer(9, 1990, 429, "2", -1), Answer(10, 1000, 429, "2", -1)}},
      {"paced at the measured rate: requests a rate's step apart, a few at "
       "once after a pause",
       Join({{Answer(0, 0, 429, "0", 0)},
             Goods(25, -1, 0, 2.1),
             // 476 a second, over the later half of them but the last eighth
             {Next(60, 60, 452.381), Next(60, 62.211), Next(70, 70),
              Next(70, 70), Next(70, 70), Next(70, 70), Next(70, 71.053)}})},
      {"a round of refusals while paced, a while after the rate was set: 95 % "
       "of the good answers that came between its refusals",
       Join({{Answer(0, 0, 429, "0", 0)},
             Goods(25, -1, 0, 2.1),
             Sends(500, 60, 2.2),  // at the rate, for a second
             {Answer(1160, 1200, 429, nullptr, -1)},
             Goods(24, 1160, 1201, 4),  // 250 a second
             {Answer(1160, 1300, 429, nullptr, -1), Next(1300, 1300, 228)}})},
      {"a host that refuses a share whatever the rate: the accepted rate "
       "fell as the rate sent did, and the share refused stayed, so back to "
       "no pace, and that share is let be",
       Join({{Answer(0, 0, 429, "0", 0)},
             Goods(25, -1, 0, 1),         // 1,000 a second: 950
             Sends(85, 60, 1.05),         // at that rate
             Mixed(37, 3, 60, 100, 1.5),  // a third refused, 444 good a second
             {Next(160, 160, 422.222)},
             Sends(62, 160, 2.37),       // at the rate it fell to
             Mixed(37, 3, 160, 200, 3),  // a third refused, half as many
             {Next(310, 310, 0)},
             Mixed(60, 3, 310, 311, 0.1),  // the share let be
             {Next(320, 320, 0)}})},
      {"a limit's share falls with the rate: no chance, the rate follows the "
       "limit down",
       Join({{Answer(0, 0, 429, "0", 0)},
             Goods(25, -1, 0, 1),
             Sends(85, 60, 1.05),
             Mixed(37, 3, 60, 100, 1.5),
             {Next(160, 160, 422.222)},
             Sends(62, 160, 2.37),
             Mixed(37, 12, 160, 200,
                   2.6),  // a twelfth refused, 353 good a second
             {Next(300, 300, 334.936)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 =
        std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    auto at = [t0](double ms) {
      return t0 +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double, std::milli>(ms));
    };
    auto ms = [t0](std::chrono::steady_clock::time_point t) {
      return std::chrono::duration<double, std::milli>(t - t0).count();
    };
    HostPace pace;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const PaceStep& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.kind == PaceStep::kAnswer) {
        HostAnswer a{at(s.sent_ms), at(s.at_ms), s.status,
                     s.retry_after != nullptr, std::nullopt};
        if (s.retry_after) {
          a.retry_after = ParseRetryAfter(
              s.retry_after, kWall + static_cast<std::time_t>(s.at_ms / 1000));
        }
        std::optional<HostPace::Hold> hold = pace.OnAnswer(a);
        double got =
            !hold ? -1
            : hold->refusing
                ? kRefusing
                : std::chrono::duration<double, std::milli>(hold->length)
                      .count();
        EXPECT_DOUBLE_EQ(got, s.want_ms);
      } else {
        auto next = pace.NextSend(at(s.at_ms));
        if (s.want_ms >= 0) {
          EXPECT_NEAR(ms(next), s.want_ms, 1e-3);
        }
        if (ms(next) <= s.at_ms) pace.OnSend(at(s.at_ms));
      }
      if (s.rate >= 0) {
        EXPECT_NEAR(pace.rate(), s.rate, 1e-3);
      }
    }
  }
}

}  // namespace
}  // namespace quernfeld::http
