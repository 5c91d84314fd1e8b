// The batch line: the first line of a terminal drawing, on the whole
// batch (counts, bytes, rate, time left), as a pure function of the facts
// the display's owner gives and of what the drawing adds; and the sliding
// window the rate is taken over. Pure and thread-compatible: the drawer's.
#ifndef QUERNFELD_DISPLAY_BATCH_LINE_H_
#define QUERNFELD_DISPLAY_BATCH_LINE_H_

#include <cstdint>
#include <deque>
#include <string>

namespace quernfeld::display {

// What the first line of a terminal drawing tells of the whole batch, as
// its owner counts it: the display knows the bars, not what they stand for
// nor what waits behind them. Counts are of items (links), sizes in bytes.
struct BatchFacts {
  int64_t listed = 0;       // items read so far
  int64_t done = 0;         // ended well
  int64_t failed = 0;       // ended badly, at any stage
  int64_t running = 0;      // begun and not ended; the rest of listed waits
  bool all_listed = false;  // no more items will be listed
  int64_t arrived = 0;      // bytes that have arrived, over every item
  int64_t announced = 0;    // the sum of the sizes that items announced
  int64_t unannounced = 0;  // items whose answer announced no size
  // Running items with no announced size: not answered yet, or answered
  // without one.
  int64_t unsized_running = 0;
  // Bytes still to come of the running items that announced a size.
  int64_t remaining = 0;
  // The service has asked to wait: requests are held for it.
  bool holding = false;
};

// What a drawing adds to the facts for the batch line.
struct BatchView {
  BatchFacts facts;
  int64_t shown = 0, bars = 0;  // the drawing shows `shown` of `bars` bars
  double rate = -1;             // bytes a second lately; negative: not known
  double elapsed = 0;           // seconds since the display started
  bool last = false;            // the final drawing
};

// The batch line for `view`, fitted into `columns` cells (0: no limit):
// "12 of 40 done, 1 failed, 27 running · 96.4 of 210.0 MiB · 35.2 MiB/s ·
// about 0:03 left", with "showing 22 of 38" after the bytes when not
// every bar is drawn, and "the service asks to wait" after the counts while
// it holds requests. While some links' lengths are not known (not begun,
// not answered, or answered without one), the bytes say how many ("96.4 of
// 210.0 MiB, 5 sizes unknown") and no time left is given. While the list is
// still being read, the total, the waiting count and the count of links not
// sized are the least there are ("12 of 40+ done", "5+ waiting", "5+ sizes
// unknown"), and with every link read so far sized the bytes say "more to
// come". The final one gives the bytes that arrived, the time the batch
// took and its mean rate instead.
//
// Each part is whole or left out, never cut. Narrower, they go in this
// order: what the drawing shows, the bytes (first down to what arrived),
// the rate, the time left, the waiting count, the running count, the
// service's wait; the counts of done and failed go last, first shortened
// ("40,390/100,000 done"). At the end: the mean rate, what it shows, the
// bytes, the time it took, and the links that did not end (an interrupted
// run's) last.
std::string BatchLine(const BatchView& view, int columns);

// The rate of a growing count over the last kSpan seconds, from samples of
// it taken as drawings are made. Not thread-safe: the drawer's.
class RateWindow {
 public:
  // Long enough that bursts of pieces and pauses between drawings even
  // out, short enough that a change of pace shows within moments.
  static constexpr double kSpan = 3;
  // Below this, two samples say more about when they were taken than
  // about the rate.
  static constexpr double kMinSpan = 0.5;

  // Takes the count `total` at `seconds` (never earlier than the last
  // sample's); returns the rate per second over the last kSpan, or -1 while
  // the samples span less than kMinSpan.
  double Add(double seconds, int64_t total);

 private:
  struct Sample {
    double seconds;
    int64_t total;
  };
  // Samples kept at least a tenth of kSpan apart, so that a window holds
  // about a dozen whatever the drawing interval.
  std::deque<Sample> samples_;
};

}  // namespace quernfeld::display

#endif  // QUERNFELD_DISPLAY_BATCH_LINE_H_
