// A terminal display of progress bars, redrawn in place.
//
// Progress keeps bars in the order they were added and, from a refresh
// thread of its own, redraws all of them every interval: it erases the lines
// of the previous drawing (ECMA-48 erase-line and cursor-up, as many as that
// drawing had line ends) and writes the new one in a single write(2). The
// bytes are the same whether the output is a terminal, a file or a pipe.
//
// Locks, always taken in this order and never the other way round: the
// display lock (read-write; over the bars and the interval), then either a
// bar's lock (read-write; over its value and decorations) or the buffer lock
// (over the drawing buffer and the drawn line count). A drawing holds the
// display lock throughout, so adding a bar waits for it; setting a value
// waits only while a drawing reads that bar.
//
// Progress::Default() writes to standard output; it is made before any
// download starts and never destroyed, since the refresh thread runs until
// the process ends. Bars live as long as their display.
#ifndef QUERNFELD_DISPLAY_PROGRESS_H_
#define QUERNFELD_DISPLAY_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/error.h"

namespace quernfeld::display {

// The five characters a bar is drawn with.
struct BarChars {
  char left = '[', right = ']', fill = '=', head = '>', empty = '-';
};

class Bar {
 public:
  // Gives a text to stand beside the bar, appending it to `out` (so that a
  // drawing of thousands of bars allocates nothing). Called at every drawing
  // with the bar's lock held shared: read the bar only through
  // CompletedPercent().
  using Decorator = std::function<void(const Bar&, std::string* out)>;

  Bar(int64_t total, int width, BarChars chars = BarChars());
  Bar(const Bar&) = delete;
  Bar& operator=(const Bar&) = delete;

  // Stores `value`; a value over the total is refused and the bar keeps its
  // value.
  Error Set(int64_t value);
  // Adds the completion percentage ("%3.f%%") to the right. Returns this bar.
  Bar* AppendCompleted();
  // Adds `fn` to the left, left of the ones added before.
  void PrependFunc(Decorator fn);

  // (value ÷ total) × 100. For decorators only: takes no lock.
  double CompletedPercent() const;

  // The bar's line, without a line end: left decorations, the cells, right
  // decorations, separated by single spaces.
  std::string String() const;
  // The same line appended to `out`.
  void AppendTo(std::string* out) const;

 private:
  mutable std::shared_mutex mu_;
  const int64_t total_;
  const int width_;
  const BarChars chars_;
  int64_t value_ = 0;
  std::vector<Decorator> appended_;
  std::vector<Decorator> prepended_;
};

// The `width` cells of a bar at `value` of `total`.
std::string Cells(int64_t total, int64_t value, int width,
                  const BarChars& chars);

class Progress {
 public:
  static constexpr std::chrono::milliseconds kInterval{10};
  static constexpr int kWidth = 70;

  // The display on standard output.
  static Progress& Default();

  Progress(int fd, std::chrono::milliseconds interval, int width);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Starts the refresh thread and returns at once. Call once.
  Error Start();

  // A new bar at 0 of `total`, drawn from the next drawing on.
  Bar* AddBar(int64_t total);

 private:
  friend class ProgressPeer;  // tests make drawings one at a time

  void Refresh();
  // One drawing of every bar, as the refresh thread makes them.
  void Draw();
  void Flush();

  const int fd_;

  std::shared_mutex mu_;  // the display lock
  std::chrono::milliseconds interval_;
  const int width_;
  std::vector<std::unique_ptr<Bar>> bars_;
  std::string line_;  // one bar's line, kept to reuse its memory

  std::mutex buf_mu_;  // the buffer lock
  std::string buf_;
  int64_t lines_ = 0;
  std::string erase_;
};

}  // namespace quernfeld::display

#endif  // QUERNFELD_DISPLAY_PROGRESS_H_
