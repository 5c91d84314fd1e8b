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
  starting.facts = {
      .listed = 40, .running = 15, .all_listed = true, .unsized_running = 15};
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
  BatchView reading_waiting = reading;
  reading_waiting.facts.running = 22;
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
  BatchView interrupted = end;
  interrupted.facts.done = 36;
  interrupted.facts.running = 2;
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
       counts + " · 110.0 MiB of at least 210.0, 2 sizes unknown · 35.2 MiB/s"},
      {"rate zero", stalled, 200, counts + " · 110.0 of 210.0 MiB · 0 B/s"},
      {"rate not known yet", small, 200, counts + " · 512 of 1000 B"},
      {"some waiting", waiting, 200,
       "12 of 40 done, 1 failed, 22 running, 5 waiting · 110.0 of 210.0 MiB, "
       "5 sizes unknown · 25.0 MiB/s"},
      {"list still read: the sum and the total are not the batch's", reading,
       200,
       "12 of 40+ done, 1 failed, 27 running · 110.0 of 210.0 MiB, more to "
       "come · 25.0 MiB/s"},
      {"list still read, some waiting: at least those", reading_waiting, 200,
       "12 of 40+ done, 1 failed, 22 running, 5+ waiting · 110.0 of 210.0 "
       "MiB, 5+ sizes unknown · 25.0 MiB/s"},
      {"every length known", known, 200, full},
      {"80: the bytes in short, the counts whole", known, 80,
       counts + " · 110.0 MiB · 25.0 MiB/s · about 0:04 left"},
      {"60: then the rate", known, 60, counts + " · about 0:04 left"},
      {"41: then the time", known, 41, counts},
      {"40: the counts alone; nothing is cut", known, 40, counts},
      {"more bars than rows: what it shows goes first", crowded, 80,
       counts + " · 110.0 MiB · 25.0 MiB/s · about 0:04 left"},
      {"more bars than rows, 200", crowded, 200,
       counts + " · 110.0 of 210.0 MiB · showing 22 of 39 · 25.0 MiB/s · "
                "about 0:04 left"},
      {"at the end", end, 200,
       "38 of 40 done, 2 failed · 2.5 MiB · showing 22 of 39 · took "
       "0:02 · 1.0 MiB/s on average"},
      {"at the end, 80", end, 80,
       "38 of 40 done, 2 failed · 2.5 MiB · showing 22 of 39 · took 0:02"},
      {"at the end, 40: the time it took stays", end, 40,
       "38 of 40 done, 2 failed · took 0:02"},
      {"interrupted, 40: what did not end stays", interrupted, 40,
       "36 of 40 done, 2 failed, 2 running"},
      {"held", held, 200,
       counts + " · the service asks to wait · 110.0 of 210.0 MiB · 25.0 "
                "MiB/s · about 0:04 left"},
      {"held, 90: it stays as the others go", held, 90,
       counts + " · the service asks to wait · about 0:04 left"},
      {"held with more bars than rows, 80: next to the counts, whole",
       held_crowded, 80,
       counts + " · the service asks to wait · about 0:04 left"},
      {"held at the end: no more", held_end, 200,
       "38 of 40 done, 2 failed · 2.5 MiB · showing 22 of 39 · took "
       "0:02 · 1.0 MiB/s on average"},
      {"a unit's last tenth shows in the unit above", almost, 80,
       "38 of 40 done, 2 failed · 1.0 MiB · showing 22 of 39 · took 0:02"},
      {"an hour", hour, 80,
       "38 of 40 done, 2 failed · 2.5 MiB · showing 22 of 39 · took 1:00:00"},
      {"no limit", known, 0, full},
      {"thousands separators", many, 200,
       "8,700 of 1,234,567 done, 1 failed, 27 running, 1,225,839 waiting · "
       "110.0 of 210.0 MiB, 1,225,839 sizes unknown · 25.0 MiB/s"},
  };
  for (const Case& c : cases) {
    std::string line = BatchLine(c.view, c.columns);
    EXPECT_EQ(line, c.line) << c.name;
    if (c.columns > 0) {
      EXPECT_LE(text::Cells(line), c.columns) << c.name;
    }
  }
}

// The same batches at the widths of a phone's terminal up to a wide one:
// every part whole or gone, never cut inside a word or a figure, and the
// counts first.
TEST(BatchLineTest, EveryWidth) {
  BatchView few;  // one done, two running, every length known
  few.facts = {.listed = 3,
               .done = 1,
               .running = 2,
               .all_listed = true,
               .arrived = 6 * kMiB,
               .announced = 9 * kMiB,
               .remaining = 3 * kMiB};
  few.shown = few.bars = 3;
  few.rate = 1.5 * kMiB;
  // 709 links not begun: the sum of the lengths known is not the batch's,
  // and no time left can be told.
  BatchView thousands;
  thousands.facts = {.listed = 5000,
                     .done = 4039,
                     .running = 252,
                     .all_listed = true,
                     .arrived = 66165555,    // 63.1 MiB
                     .announced = 67004416,  // 63.9 MiB
                     .remaining = 838861};
  thousands.shown = 22;
  thousands.bars = 4291;
  thousands.rate = 2.5 * kMiB;
  BatchView lots;  // some failed, 40 running not answered yet
  lots.facts = {.listed = 100000,
                .done = 40390,
                .failed = 12,
                .running = 1500,
                .all_listed = true,
                .arrived = 1100 * kMiB,
                .announced = 1350 * kMiB,
                .unsized_running = 40,
                .remaining = 250 * kMiB};
  lots.shown = 22;
  lots.bars = 41862;
  lots.rate = 45.3 * kMiB;
  // The same batches with the list still being read: 500 of the 5,000
  // lines and 58,098 of the 100,000 not read yet, so the links not sized
  // are at least those read and not begun, or not known at all.
  BatchView thousands_reading = thousands;
  thousands_reading.facts.listed = 4500;
  thousands_reading.facts.all_listed = false;
  BatchView lots_reading = lots;
  lots_reading.facts.listed = 41902;
  lots_reading.facts.unsized_running = 0;
  lots_reading.facts.all_listed = false;

  struct Case {
    const BatchView& view;
    int columns;
    std::string line;
  } cases[] = {
      {few, 20, "1/3 done, 0 failed"},
      {few, 30, "1 of 3 done, 0 failed"},
      {few, 40, "1 of 3 done, 0 failed, 2 running"},
      {few, 80,
       "1 of 3 done, 0 failed, 2 running · 6.0 of 9.0 MiB · 1.5 MiB/s · about "
       "0:02 left"},
      {few, 200,
       "1 of 3 done, 0 failed, 2 running · 6.0 of 9.0 MiB · 1.5 MiB/s · about "
       "0:02 left"},
      {thousands, 20, "4,039 of 5,000 done"},
      {thousands, 30, "4,039 of 5,000 done, 0 failed"},
      {thousands, 40, "4,039 of 5,000 done, 0 failed"},
      {thousands, 80,
       "4,039 of 5,000 done, 0 failed, 252 running, 709 waiting · 63.1 MiB · "
       "2.5 MiB/s"},
      {thousands, 200,
       "4,039 of 5,000 done, 0 failed, 252 running, 709 waiting · 63.1 of 63.9 "
       "MiB, 709 sizes unknown · showing 22 of 4,291 · 2.5 MiB/s"},
      {lots, 20, "40,390/100,000 done"},
      {lots, 30, "40,390/100,000 done, 12 failed"},
      {lots, 40, "40,390 of 100,000 done, 12 failed"},
      {lots, 80,
       "40,390 of 100,000 done, 12 failed, 1,500 running, 58,098 waiting · "
       "45.3 MiB/s"},
      {lots, 200,
       "40,390 of 100,000 done, 12 failed, 1,500 running, 58,098 waiting · 1.1 "
       "of 1.3 GiB, 58,138 sizes unknown · showing 22 of 41,862 · 45.3 MiB/s"},
      {thousands_reading, 20, "4,039 of 4,500+ done"},
      {thousands_reading, 40, "4,039 of 4,500+ done, 0 failed"},
      {thousands_reading, 80,
       "4,039 of 4,500+ done, 0 failed, 252 running, 209+ waiting · 63.1 MiB "
       "· 2.5 MiB/s"},
      {thousands_reading, 200,
       "4,039 of 4,500+ done, 0 failed, 252 running, 209+ waiting · 63.1 of "
       "63.9 MiB, 209+ sizes unknown · showing 22 of 4,291 · 2.5 MiB/s"},
      {lots_reading, 20, "40,390/41,902+ done"},
      {lots_reading, 30, "40,390/41,902+ done, 12 failed"},
      {lots_reading, 40, "40,390 of 41,902+ done, 12 failed"},
      {lots_reading, 80,
       "40,390 of 41,902+ done, 12 failed, 1,500 running · 1.1 GiB · 45.3 "
       "MiB/s"},
      {lots_reading, 200,
       "40,390 of 41,902+ done, 12 failed, 1,500 running · 1.1 of 1.3 GiB, "
       "more to come · showing 22 of 41,862 · 45.3 MiB/s"},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.view.facts.listed) + " links, " +
                             std::to_string(c.columns) + " columns";
    std::string line = BatchLine(c.view, c.columns);
    EXPECT_EQ(line, c.line) << name;
    EXPECT_LE(text::Cells(line), c.columns) << name;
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

}  // namespace
}  // namespace quernfeld::display
