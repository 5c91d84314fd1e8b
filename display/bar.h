// One progress bar: a value out of a total, drawn as a row of cells with
// texts beside it (decorations), and its line fitted into a terminal's
// width. A bar counts its changes in its display's tally.
//
// Thread-safe: a bar's lock (read-write) is over its value and its
// decorations, so that tasks set values while a display's refresh thread
// draws. A bar made by a Progress lives as long as that display.
#ifndef QUERNFELD_DISPLAY_BAR_H_
#define QUERNFELD_DISPLAY_BAR_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/mutex.h"

namespace quernfeld::display {

// The five characters a bar is drawn with.
struct BarChars {
  char left = '[', right = ']', fill = '=', head = '>', empty = '-';
};

// How often one of a display's bars has come or a value changed, so that a
// drawing of every bar need not be made to learn that it is the same as
// the one before.
struct Tally {
  std::atomic<uint64_t> changes{0};
};

class Progress;

class Bar {
 public:
  // Fewest cells a bar shrinks to on a narrow terminal.
  static constexpr int kMinWidth = 10;

  // Gives a text to stand beside the bar, appending it to `out` (so that a
  // drawing of thousands of bars allocates nothing). Called at every drawing
  // with the bar's lock held shared: read the bar only through
  // CompletedPercent().
  using Decorator = std::function<void(const Bar&, std::string* out)>;

  // A bar that counts its changes in `tally`, when given.
  Bar(int64_t total, int width, BarChars chars = BarChars(),
      Tally* tally = nullptr);
  Bar(const Bar&) = delete;
  Bar& operator=(const Bar&) = delete;

  // Stores `value`; a value over the total is refused and the bar keeps its
  // value. The total ends the bar as done.
  Error Set(int64_t value);
  // Ends the bar where it stands: its work ended short of the total. A bar
  // that has ended stays as it is.
  void Stop();
  // Whether the bar has reached its total or stopped.
  bool ended() const { return ended_.load(std::memory_order_acquire); }

  // Adds the completion percentage ("%3.f%%") to the right. Returns this bar.
  Bar* AppendCompleted();
  // Adds `fn` to the left, left of the ones added before.
  void PrependFunc(Decorator fn);

  // (value ÷ total) × 100. For decorators only: takes no lock.
  double CompletedPercent() const REQUIRES_SHARED(mu_);

  // The bar's line, without a line end: left decorations, the cells, right
  // decorations, separated by single spaces.
  std::string String() const;
  // The same line appended to `out`.
  void AppendTo(std::string* out) const;
  // The line fitted into `cells` terminal cells, appended to `out`: the bar
  // gives up cells down to kMinWidth, then the left decorations are cut at
  // a character and end in "…", down to that alone, then the bar goes; the
  // right decorations stay whole until even "…", the two spaces and they
  // do not fit, and only then is the line cut from the right.
  void AppendFitted(int cells, std::string* out) const;

 private:
  friend class Progress;

  // The left decorations, one space apart; the right ones, each after a
  // space.
  void AppendLeft(std::string* out) const REQUIRES_SHARED(mu_);
  void AppendRight(std::string* out) const REQUIRES_SHARED(mu_);

  // The line with the bar `width` cells wide.
  void AppendLocked(int width, std::string* out) const REQUIRES_SHARED(mu_);

  mutable SharedMutex mu_;
  const int64_t total_;
  const int width_;
  const BarChars chars_;
  int64_t value_ GUARDED_BY(mu_) = 0;
  std::vector<Decorator> appended_ GUARDED_BY(mu_);
  std::vector<Decorator> prepended_ GUARDED_BY(mu_);
  std::atomic<bool> ended_{false};
  Tally* const tally_;  // the display's that made the bar, or null
  // The terminal drawing that last chose the bar; the display's, under
  // its lock.
  uint64_t shown_in_ = 0;
};

}  // namespace quernfeld::display

#endif  // QUERNFELD_DISPLAY_BAR_H_
