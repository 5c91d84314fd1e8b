#include "http/pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "http/headers.h"

namespace quernfeld::http {
namespace {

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
// Paced at 950 a second, a round with a third refused, 444 good a second,
// and the rate fallen to 422, at which requests go on from 160 ms:
// the round after tells chance from a limit.
std::vector<PaceStep> FellFromAThirdRefused() {
  return Join({{Answer(0, 0, 429, "0", 0)},
               Goods(25, -1, 0, 1),         // 1,000 a second: 950
               Sends(85, 60, 1.05),         // at that rate
               Mixed(37, 3, 60, 100, 1.5),  // a third refused
               {Next(160, 160, 422.222)},
               Sends(62, 160, 2.37)});  // at the rate it fell to
}

TEST(PaceTest, HostPaceAfterSequencesOfAnswers) {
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
      {"answers in flight read within a few milliseconds: 95 % of their "
       "rate, and fast above it, 4 a good answer, until the next refusal",
       Join({{Answer(0, 1, 429, nullptr, 50)},
             Goods(30, 0, 2, 0.1),  // 10,000 a second, over 3 ms
             {Next(51, 51, 9500)},
             Goods(10, 51, 52, 0.1),
             {Next(53, 53, 9540)}})},
      {"a round of refusals with no good answer: down to an eighth, and fast "
       "from there",
       Join({{Answer(0, 1, 429, nullptr, 50)},
             Goods(60, 0, 2, 1),  // 1,000 a second, over 60 ms
             {Next(62, 62, 950)},
             Mixed(16, 1, 62, 70, 0.1),  // all refused, over 1.5 ms
             {Next(72, 72, 118.75)},
             Goods(10, 72, 73, 1),
             {Next(83, 83, 158.75)}})},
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
       Join({FellFromAThirdRefused(),
             Mixed(37, 3, 160, 200, 3),  // a third refused, half as many
             {Next(310, 310, 0)},
             Mixed(60, 3, 310, 311, 0.1),  // the share let be
             {Next(320, 320, 0)}})},
      {"a small fall, and the accepted rate stayed where it was: a limit, "
       "not chance, though it is within a quarter of following the fall",
       Join({{Answer(0, 0, 429, "0", 0)},
             Goods(25, -1, 0, 1),  // 950 a second
             Sends(70, 60, 1.05),
             Mixed(33, 8, 60, 100, 1.029),  // an eighth refused, 850 good
             {Next(133, -1, 807.823)},      // a second: to 0.85
             Sends(113, 133, 1.2376),
             Mixed(33, 8, 140, 240, 1.029),  // the same: 850 good a second
             {Next(280, -1, 807.823)}})},
      {"the accepted rate followed the fall, but the share refused fell "
       "nearer to a limit's than it stayed: a limit",
       Join({FellFromAThirdRefused(),
             Mixed(33, 8, 160, 200, 4.44),  // an eighth, 197 good a second
             {Next(350, -1, 187.218)}})},
      {"a limit's share falls with the rate: no chance, the rate follows the "
       "limit down",
       Join({FellFromAThirdRefused(),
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
