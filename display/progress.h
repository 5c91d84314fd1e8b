// A display of progress bars, redrawn in place.
//
// Progress keeps bars in the order they were added and, from a refresh
// thread of its own, redraws them every interval. How it draws depends on
// what the output is, which it asks once:
//
// - A file or a pipe gets every bar at every drawing, at its full width,
//   after the erase sequences of the previous drawing (ECMA-48 erase-line and
//   cursor-up, once per line drawn before). The erase and the lines go in
//   one writev(2) (the first drawing has no erase): the erase, kept built
//   for the largest drawing so far, is not copied in front of thousands of
//   lines, and a process that ends between the two never leaves an erase
//   with no bars after it.
//   What nobody watches must not fill the disk that the downloads go to, so
//   no drawing is made while no bar has come and no value changed; up to
//   kEveryChange bars every change is drawn at the next refresh, and beyond
//   that the drawings are spaced to keep within kFileBytesPerSecond. The
//   last drawing (Stop) comes whenever a bar has come or changed since the
//   one before.
// - A terminal gets what it can show, each drawing in a single write(2),
//   erase included, so that the window never shows the bars erased and not
//   yet drawn again. Each drawing reads the window's size, fits every line
//   into one row (the bar shrinks, then the label, then the bar goes) and
//   holds at most rows − 1 lines: a line on the whole batch first, when its
//   owner gives the facts (SetFacts), then as many bars as fit, the running
//   ones first when not all do. The previous drawing is erased row by row,
//   moving up over it, never with an erase to the end of the screen, which
//   tmux takes for a clear of the screen from the top-left corner. So a
//   drawing never scrolls a bar off the screen, and its cost follows the
//   window, not the number of bars.
//
// Text that shares the terminal (the log) goes through WriteAbove, which
// puts it above the bars instead of letting the next erase wipe it.
//
// Locks, always taken in this order and never the other way round: the
// display lock (read-write; over the bars, the interval and whether the
// display is stopping), then either a bar's lock (read-write; over its value
// and decorations) or the buffer lock (over what is on the output: the
// drawing buffer, the drawn lines). A drawing is made with the display lock
// held and written with the buffer lock alone, so adding a bar waits while
// a drawing is made but never for the output, which may block for good (a
// pipe whose reader stops reading); setting a value waits only while a
// drawing reads that bar; text written above the bars takes the buffer lock
// alone, and so waits for a drawing's write, to the same terminal.
//
// Only the refresh thread makes drawings; a text written above the bars
// writes the last one made again below itself. Stop hands the last drawing
// to the refresh thread and waits for it a short while only.
//
// A display is made before the bars that go to it and is not destroyed
// while its refresh thread runs, which in the program is until the process
// ends. Bars live as long as their display.
#ifndef QUERNFELD_DISPLAY_PROGRESS_H_
#define QUERNFELD_DISPLAY_PROGRESS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "display/bar.h"
#include "display/batch_line.h"
#include "util/error.h"
#include "util/mutex.h"

namespace quernfeld::display {

class Progress {
 public:
  static constexpr std::chrono::milliseconds kInterval{10};
  static constexpr int kWidth = 70;
  // A file or a pipe: up to this many bars, every change is drawn at the
  // next refresh, whatever its size; beyond, a drawing of B bytes is
  // followed by the next one B ÷ kFileBytesPerSecond seconds later at the
  // earliest, about 225 MiB an hour at most.
  static constexpr size_t kEveryChange = 40;
  static constexpr int64_t kFileBytesPerSecond = 64 << 10;

  // The size of a terminal window, in cells; 0 where it is not known.
  struct Window {
    int columns = 0, rows = 0;
  };
  // Reads the window's size.
  using WindowSize = std::function<Window()>;

  // A display on `fd`, which is a terminal when `window` is given.
  Progress(int fd, std::chrono::milliseconds interval, int width,
           WindowSize window = nullptr);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The window of the terminal on `fd`, through TIOCGWINSZ, or nullptr when
  // `fd` is no terminal.
  static WindowSize TerminalOf(int fd);
  // Whether `fd` is the terminal this display draws on.
  bool SharesTerminal(int fd) const;

  // How long Stop waits for the last drawing, and Interrupt for the
  // output. A healthy output takes a drawing in well under a millisecond.
  static constexpr std::chrono::milliseconds kOutputWait{300};

  // Starts the refresh thread and returns at once. Call once.
  Error Start();
  // Has the refresh thread make one last drawing, with every bar's value as
  // it is when Stop is called, and end the refreshing; returns once it is
  // written, or after kOutputWait when the output does not take it (the
  // drawing then comes when the output takes it, or never). On a terminal,
  // text written above the bars later still goes above them. Call after
  // Start.
  void Stop();
  // Ends the drawing for good, for a process that is about to end; returns
  // within kOutputWait whatever the output does. A file or a pipe gets a
  // last drawing of the bars as they stand, a terminal none. A drawing
  // being written is let finish. On a terminal, the row below the
  // drawing, where the cursor stands, is cleared of what the terminal
  // echoed there (the "^C" of the interrupt key), so that what follows
  // starts on a clean line, and text written above the bars from then on
  // goes straight below them. A file or a pipe gets nothing more.
  void Interrupt();

  // A new bar at 0 of `total` with the display's width, to be decorated
  // before it is added; it counts in the display's tally from now on.
  std::unique_ptr<Bar> NewBar(int64_t total);
  // Takes `bar`, made by NewBar, into the display, which draws it from the
  // next drawing on.
  Bar* Add(std::unique_ptr<Bar> bar);
  // Add(NewBar(total)).
  Bar* AddBar(int64_t total);

  // Gives the facts of the batch line, which a terminal drawing puts first
  // whenever it has a bar; `facts` is called once a drawing, with the
  // display lock held, and must not wait. A file or a pipe never asks.
  // Call before Start.
  using Facts = std::function<BatchFacts()>;
  void SetFacts(Facts facts);

  // Writes `text` to `fd`, which shares the display's terminal, above the
  // bars: in one write(2), the drawing is erased, the text written and the
  // last drawing written again below it, so that no later erase wipes the
  // text. Of texts written at once from several threads only the last one
  // writes the drawing again, and none does after the window changed size:
  // the next refresh draws then. Texts written here never mix with each
  // other or with a drawing.
  void WriteAbove(int fd, std::string_view text);

 private:
  friend class ProgressPeer;  // tests make drawings one at a time

  void Refresh();
  // One drawing, as the refresh thread makes them; false once stopped.
  bool Draw();
  // Makes the lines of a drawing into building_, with the display lock
  // held: returns whether there is one to write, and gives how many lines
  // it has and, on a terminal, the window they fit.
  bool Build(Window* window, bool last, int64_t* lines) REQUIRES(mu_);
  // Makes the lines of a file's drawing, every bar at full width, into
  // building_, when one is due and a bar has come or changed since the last
  // one; returns whether it did, and how many lines it made.
  bool BuildForFile(bool last, int64_t* lines) REQUIRES(mu_);
  // Makes the lines of a file's drawing into `out`; returns how many.
  int64_t BuildAll(std::string* out) REQUIRES(mu_);
  // Makes the lines of a terminal drawing for `window` into `out`; returns
  // how many. `last` for the final drawing.
  int64_t BuildFitted(const Window& window, bool last, std::string* out)
      REQUIRES(mu_);
  // The bars a terminal drawing of at most `room` bars shows.
  void Choose(size_t room) REQUIRES(mu_);
  // Writes the drawing in building_, of `lines` lines, after the erase of
  // the previous one, with the buffer lock held.
  void WriteDrawingLocked(int64_t lines, const Window& window)
      REQUIRES(buf_mu_);
  // Takes the buffer lock if it comes free before `deadline`.
  bool LockBufferBefore(std::chrono::steady_clock::time_point deadline)
      TRY_ACQUIRE(true, buf_mu_);

  const int fd_;
  const WindowSize window_;  // null when the output is no terminal

  Mutex mu_;  // the display lock
  // Wakes the refresh thread for the last drawing, and Stop once it is made.
  CondVar wake_;
  const std::chrono::milliseconds interval_;
  const int width_;
  std::vector<std::unique_ptr<Bar>> bars_ GUARDED_BY(mu_);
  // The bars not known to have ended, in their order; the terminal drawing
  // drops the ended ones as it meets them.
  std::list<Bar*> running_ GUARDED_BY(mu_);
  std::vector<Bar*> chosen_ GUARDED_BY(mu_);
  uint64_t drawings_ GUARDED_BY(mu_) = 0;
  Tally tally_;
  Facts facts_ GUARDED_BY(mu_);  // null: no batch line
  std::chrono::steady_clock::time_point started_ GUARDED_BY(mu_) =
      std::chrono::steady_clock::now();
  RateWindow rate_ GUARDED_BY(mu_);
  bool refreshing_ GUARDED_BY(mu_) = false;  // the refresh thread has started
  bool stopping_ GUARDED_BY(mu_) = false;    // Stop asked for the last drawing
  bool stopped_ GUARDED_BY(mu_) = false;     // the last drawing is written
  // Set before the buffer lock is taken, so that a drawing already made
  // learns of it when it comes to be written.
  std::atomic<bool> interrupted_{false};
  // The drawer's: the refresh thread's, or a test's that draws on a display
  // whose refresh thread does not run. Written with the display lock held,
  // and read after it is let go.
  std::string building_;  // the lines of the drawing being made
  // A file's: the tally's changes that the last drawing made saw, and when
  // the next may be written.
  uint64_t built_changes_ GUARDED_BY(mu_) = UINT64_MAX;
  size_t bars_drawn_ GUARDED_BY(mu_) = 1;  // the bars in the last drawing built
  std::chrono::steady_clock::time_point next_write_{};
  // The clock the spacing of a file's drawings follows; tests set their own.
  std::function<std::chrono::steady_clock::time_point()> now_ =
      &std::chrono::steady_clock::now;

  Mutex buf_mu_;  // the buffer lock
  std::string buf_ GUARDED_BY(buf_mu_);
  std::string erase_ GUARDED_BY(buf_mu_);
  // The lines of the drawing on the output.
  int64_t lines_ GUARDED_BY(buf_mu_) = 0;
  // Whether the row below the bars has been cleared after an interrupt.
  bool cleared_ GUARDED_BY(buf_mu_) = false;
  // The lines of the last terminal drawing, and the window they fit.
  std::string drawn_ GUARDED_BY(buf_mu_);
  int64_t drawn_lines_ GUARDED_BY(buf_mu_) = 0;
  Window drawn_window_ GUARDED_BY(buf_mu_);
  // Writers waiting to put text above the bars: the last one draws again.
  std::atomic<int> writers_{0};
};

}  // namespace quernfeld::display

#endif  // QUERNFELD_DISPLAY_PROGRESS_H_
