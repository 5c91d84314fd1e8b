/*
 * Checks the slot rules as plain arithmetic, with made-up windows in place of threads, sockets or
 * a clock. The larger tests run tables of cases: facts go in, and the slots or the yes-or-no
 * answers that come out are compared with values worked out by hand. A SlotPolicy carries its
 * slots and its running average of answers from one window to the next, so the order of the
 * windows in a case is part of what is tested. In these tests Respread comes before SetCap, since
 * the first sets the initial count that the second raises the slots to.
 */
#include "http/admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quernfeld::http {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// A window of the usual 10 ms in which the thread waited `idle`.
Window W(microseconds idle, long answers, long active, size_t queued) {
  // The fields are filled by position, and answers and active are both long, so swapping them
  // would still compile. began_full is left at its default of true; a case that needs it false has
  // to spell out the Window itself.
  return Window{milliseconds(10), idle, answers, active, queued};
}

constexpr microseconds Ms(long ms) { return milliseconds(ms); }

// The division drops its remainder before the floor applies: 9 threads give 128 / 9 = 14, raised
// to 16. From 8 threads up the floor decides, so the sum over all threads exceeds 128, as with 15
// threads at 16 each, 240 in all.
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

// A window grows the slots when every condition of EndWindow holds at once, and most cases here
// break one of them. The average of answers is halved at each window after the new count is added:
// answers of 5, 5, 5 leave 4.375, and silent windows then bring 2.19, 1.09, 0.55, 0.27 and 0.14,
// so the fifth is the first below 0.2. After a single answer it runs 0.5, 0.25, 0.125, and the
// second silent window grows.
TEST(AdmissionTest, SlotsAfterSequencesOfWindows) {
  struct Case {
    const char* name;
    size_t threads;  // taking work, for the initial slots
    long cap;
    std::vector<Window> windows;
    // Needs one entry for each window, as the whole vectors are compared. The active count of a
    // window has to reach the slots left by the one before it, or that window cannot grow: 32
    // active no longer fills 128 slots.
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
    // had_work is false, so the slots restart from 0 and SetCap lifts them to the initial count.
    // Called the other way round they would stay at 0, and four times 0 never grows.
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
  // The cap wins over the initial count: max(0, 32) held to 0 gives 0.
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
  // The slots return to the initial 16 because SetCap raises them to that count first; growth lost
  // to a lower cap would not come back this way.
  policy.SetCap(664);
  EXPECT_EQ(policy.slots(), 16);
  policy.EndWindow(W(Ms(10), 0, 16, 100));
  EXPECT_EQ(policy.slots(), 64);
  // A thread that has work keeps its slots when the spread changes; one
  // that has none starts over.
  policy.Respread(15, true);
  // The initial count is 16 here, but SetCap takes the larger of it and the 64 slots already
  // grown, so nothing is lost.
  policy.SetCap(664);
  EXPECT_EQ(policy.slots(), 64);
  policy.Respread(4, false);
  policy.SetCap(664);
  EXPECT_EQ(policy.slots(), 32);
  policy.SetCap(32);
  EXPECT_FALSE(policy.MayGrow(100)) << "at the cap";
}

TEST(AdmissionTest, FreeSlotsAndRoomForLinks) {
  // 16 slots: one thread of many taking work, well below the cap.
  SlotPolicy policy;
  policy.Respread(15, false);
  policy.SetCap(664);
  // The tables below are written around exactly 16 slots, so the test stops here if that differs.
  ASSERT_EQ(policy.slots(), 16);
  struct Slot {
    long active;
    bool free;
  } slots[] = {{0, true}, {15, true}, {16, false}, {17, false}};
  for (const Slot& c : slots) {
    EXPECT_EQ(policy.HasFreeSlot(c.active), c.free) << c.active << " active";
  }
  // Queued and held requests count alike against the slots.
  struct Link {
    size_t waiting, held;
    bool admits;
  } links[] = {{0, 0, true},   {15, 0, true},  {0, 15, true}, {8, 7, true},
               {16, 0, false}, {0, 16, false}, {8, 8, false}, {20, 3, false}};
  for (const Link& c : links) {
    EXPECT_EQ(policy.MayAdmitLink(c.waiting, c.held), c.admits)
        << c.waiting << " waiting, " << c.held << " held";
  }
  // With no slots, as on a thread that takes no work, nothing goes.
  SlotPolicy none;
  EXPECT_FALSE(none.HasFreeSlot(0));
  EXPECT_FALSE(none.MayAdmitLink(0, 0));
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
      // The count rises only for a large body, since && skips SpreadsAt otherwise. In the last
      // case the large ones are answers 1, 4, 6 and 8, so the eighth spreads the work; the ninth
      // makes the count 5, which no longer equals 4.
      if (IsLargeBody(c.lengths[i]) && SpreadsAt(++large)) got.push_back(i + 1);
    }
    EXPECT_EQ(got, c.spreads);
  }
}

// Passing on takes both a spread wider than the first threads and an index among them. With 5
// threads the first are 4, so thread 0 passes and thread 4 keeps its requests; with 2 the spread
// cannot exceed the first 2, and none passes.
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

}  // namespace
}  // namespace quernfeld::http
