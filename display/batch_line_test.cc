#include "display/batch_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "text/width.h"

namespace quernfeld::display {
namespace {

constexpr int64_t kMiB = 1 << 20;

TEST(BatchLineTest, FactsAndWidth) {
  // 12 of 40 done and 1 failed; 110 of 210 MiB in, at 25 MiB/s: 4 s left.
  BatchView known;
  known.facts = {.listed = 40,
                 .done = 12,
                 .failed = 1,
                 .running = 27,
                 .all_listed = true,
                 .arrived = 110 * kMiB,
                 .announced = 210 * kMiB,
                 .remaining = 100 * kMiB};
  known.shown = known.bars = 39;
  known.rate = 25 * kMiB;

  BatchView starting;  // links read, none answered, no bar yet
  starting.facts = {.listed = 40, .running = 15, .unsized_running = 15};
  BatchView unknown = known;  // two answered without a length
  unknown.facts.unannounced = 2;
  unknown.facts.unsized_running = 2;
  unknown.rate = 35.2 * kMiB;
  BatchView stalled = known;
  stalled.rate = 0;
  BatchView waiting = known;  // 5 not begun, nor counted in the bytes left
  waiting.facts.running = 22;
  BatchView reading = known;  // the list has more to come
  reading.facts.all_listed = false;
  BatchView crowded = known;  // more bars than rows
  crowded.shown = 22;
  BatchView small = known;
  small.facts.arrived = 512;
  small.facts.announced = 1000;
  small.rate = -1;
  BatchView held = known;  // the service asked to wait
  held.facts.holding = true;
  BatchView many = known;
  many.facts.listed = 1234567;
  many.facts.done = 8700;
  BatchView end;
  end.facts = {.listed = 40,
               .done = 38,
               .failed = 2,
               .all_listed = true,
               .arrived = 5 * kMiB / 2,
               .announced = 3 * kMiB};
  end.shown = 22;
  end.bars = 39;
  end.elapsed = 2.4;
  end.last = true;
  BatchView held_crowded = held;
  held_crowded.shown = 22;
  BatchView held_end = end;
  held_end.facts.holding = true;
  BatchView almost = end;  // a byte short of 1 MiB rounds up to it
  almost.facts.arrived = kMiB - 1;
  BatchView hour = end;  // an hour on, the clock shows hours
  hour.elapsed = 3600;

  const std::string counts = "12 of 40 done, 1 failed, 27 running";
  const std::string full =
      counts + " · 110.0 of 210.0 MiB · 25.0 MiB/s · about 0:04 left";
  struct Case {
    const char* name;
    const BatchView& view;
    int columns;
    std::string line;
  } cases[] = {
      {"no bars yet", starting, 80,
       "0 of 40 done, 0 failed, 15 running, 25 waiting · 0 B"},
      {"some lengths unknown", unknown, 200,
       counts + " · 110.0 MiB of at least 210.0 · 35.2 MiB/s"},
      {"rate zero", stalled, 200, counts + " · 110.0 of 210.0 MiB · 0 B/s"},
      {"rate not known yet", small, 200, counts + " · 512 of 1000 B"},
      {"some waiting", waiting, 200,
       "12 of 40 done, 1 failed, 22 running, 5 waiting · 110.0 of 210.0 MiB "
       "· 25.0 MiB/s"},
      {"list still read", reading, 200,
       counts + " · 110.0 of 210.0 MiB · 25.0 MiB/s"},
      {"every length known", known, 200, full},
      {"80: the time goes", known, 80,
       counts + " · 110.0 of 210.0 MiB · 25.0 MiB/s"},
      {"60: the rate goes", known, 60, counts + " · 110.0 of 210.0 MiB"},
      {"40: then the line is cut", known, 40, counts + " · 11"},
      {"more bars than rows", crowded, 80,
       counts + " · 110.0 of 210.0 MiB · showing 22 of 39"},
      {"at the end", end, 200,
       "38 of 40 done, 2 failed · 2.5 MiB · showing 22 of 39 · took "
       "0:02 · 1.0 MiB/s on average"},
      {"at the end, 80", end, 80,
       "38 of 40 done, 2 failed · 2.5 MiB · showing 22 of 39 · took "
       "0:02"},
      {"held", held, 200,
       counts + " · the service asks to wait · 110.0 of 210.0 MiB · 25.0 "
                "MiB/s · about 0:04 left"},
      {"held, 90: it stays as the rate goes", held, 90,
       counts + " · the service asks to wait · 110.0 of 210.0 MiB"},
      {"held with more bars than rows, 80: next to the counts, whole",
       held_crowded, 80,
       counts + " · the service asks to wait · 110.0 of 210.0 "},
      {"held at the end: no more", held_end, 80,
       "38 of 40 done, 2 failed · 2.5 MiB · showing 22 of 39 · took "
       "0:02"},
      {"a unit's last tenth shows in the unit above", almost, 80,
       "38 of 40 done, 2 failed · 1.0 MiB · showing 22 of 39 · took 0:02"},
      {"an hour", hour, 80,
       "38 of 40 done, 2 failed · 2.5 MiB · showing 22 of 39 · took 1:00:00"},
      {"no limit", known, 0, full},
      {"thousands separators", many, 200,
       "8,700 of 1,234,567 done, 1 failed, 27 running, 1,225,839 waiting · "
       "110.0 of 210.0 MiB · 25.0 MiB/s"},
  };
  for (const Case& c : cases) {
    std::string line = BatchLine(c.view, c.columns);
    EXPECT_EQ(line, c.line) << c.name;
    if (c.columns > 0) {
      EXPECT_LE(text::Cells(line), c.columns) << c.name;
    }
  }
}

TEST(RateWindowTest, RateOverTheLastSeconds) {
  struct Step {
    double seconds;
    int64_t total;
    double rate;
  } steps[] = {
      {0, 0, -1},
      {0.4, 400, -1},  // too short a span to tell
      {1, 1000, 1000},
      {2, 2000, 1000},
      {3, 3000, 1000},
      // Stalled: the rate falls as the window moves past the last bytes,
      // not as an average since the start would.
      {4, 3000, 2000.0 / 3},
      {7, 3000, 0},
      // The base is the last sample at or before the window's start.
      {8, 6000, 3000.0 / 4},
  };
  RateWindow window;
  for (const Step& s : steps)
    EXPECT_DOUBLE_EQ(window.Add(s.seconds, s.total), s.rate) << s.seconds;
}

// A terminal display of `columns` × `rows` on the test's socket.

}  // namespace
}  // namespace quernfeld::display
