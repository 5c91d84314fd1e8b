#include "display/progress.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>

#include "task/thread.h"
#include "util/write_all.h"

namespace quernfeld::display {
namespace {

constexpr char kEraseLine[] = "\x1b[2K";
constexpr char kCursorUp[] = "\x1b[1A";
// To the start of the row, and clear it.
constexpr char kClearRow[] = "\r\x1b[2K";

// The erase of a terminal drawing of `lines` lines, each one row, after
// which the cursor stood at the start of the row below: that row cleared,
// then each row of the drawing from the bottom up, which leaves the cursor
// at the start of the drawing's first row. Row by row, and not with one
// erase to the end of the screen: a drawing that fills the window starts
// in its top-left corner, and tmux (with its default scroll-on-clear) takes
// an erase to the end of the screen from there for a clear of the screen,
// and keeps what the screen held, drawing and all, in its history.
void AppendTerminalErase(int64_t lines, std::string* out) {
  if (lines <= 0) return;
  out->append(kClearRow);
  for (int64_t i = 0; i < lines; ++i) out->append(kCursorUp).append(kEraseLine);
}

}  // namespace

Progress::Progress(int fd, std::chrono::milliseconds interval, int width,
                   WindowSize window)
    : fd_(fd), window_(std::move(window)), interval_(interval), width_(width) {}

Progress::WindowSize Progress::TerminalOf(int fd) {
  if (!isatty(fd)) return nullptr;
  return [fd] {
    // A terminal that does not tell its size (0 × 0, or an error) is drawn
    // on without limits.
    struct winsize size {};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0) return Window{};
    return Window{size.ws_col, size.ws_row};
  };
}

bool Progress::SharesTerminal(int fd) const {
  if (!window_ || !isatty(fd)) return false;
  struct stat mine, theirs;
  if (fstat(fd_, &mine) != 0 || fstat(fd, &theirs) != 0) return false;
  return S_ISCHR(mine.st_mode) && S_ISCHR(theirs.st_mode) &&
         mine.st_rdev == theirs.st_rdev;
}

void Progress::SetFacts(Facts facts) {
  MutexLock lock(&mu_);
  facts_ = std::move(facts);
}

Error Progress::Start() {
  MutexLock lock(&mu_);
  started_ = std::chrono::steady_clock::now();
  Error err = task::StartThread("refresh", [this] { Refresh(); });
  refreshing_ = err.ok();
  return err;
}

void Progress::Stop() {
  MutexLock lock(&mu_);
  stopping_ = true;
  wake_.SignalAll();
  // The last drawing is worth a short wait, not the end of the process: a
  // reader that holds its pipe open without reading (a pager waiting for a
  // key) would block the write for good.
  wake_.WaitFor(&mu_, kOutputWait, [this]() REQUIRES(mu_) {
    return stopped_ || interrupted_.load();
  });
}

void Progress::Interrupt() {
  const auto deadline = std::chrono::steady_clock::now() + kOutputWait;
  {
    // Under the display lock, so that the refresh thread's wait sees it.
    MutexLock lock(&mu_);
    if (!window_ && refreshing_ && !stopped_) {
      // A file's drawings come seconds apart beyond a few bars: the bars
      // as they stand at the interrupt are drawn once more, the last
      // drawing the file gets. A terminal's stay as its last drawing left
      // them, a moment old, and the cursor goes below them.
      stopping_ = true;
      wake_.SignalAll();
      wake_.WaitUntil(&mu_, deadline,
                      [this]() REQUIRES(mu_) { return stopped_; });
    }
    interrupted_.store(true);
  }
  wake_.SignalAll();
  // A drawing being written is let finish, so that the bars stay whole; one
  // that does not finish in time is stuck on an output that takes nothing,
  // where nothing more can be written either. A std::timed_mutex would wait
  // the same way, but ThreadSanitizer does not see its locking (glibc's
  // pthread_mutex_clocklock) and reports every unlock of it.
  if (!LockBufferBefore(deadline)) return;
  if (window_ && !cleared_) {
    // A terminal stopped by its user (XOFF) would hold even these few
    // bytes: waited for until the deadline, then left to the next text
    // written above, which waits for the terminal anyway.
    struct pollfd out = {fd_, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (poll(&out, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) ==
            1 &&
        (out.revents & POLLOUT)) {
      WriteAll(fd_, kClearRow);
      cleared_ = true;
    }
  }
  buf_mu_.Unlock();
}

bool Progress::LockBufferBefore(
    std::chrono::steady_clock::time_point deadline) {
  while (!buf_mu_.TryLock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::unique_ptr<Bar> Progress::NewBar(int64_t total) {
  return std::make_unique<Bar>(total, width_, BarChars(), &tally_);
}

Bar* Progress::Add(std::unique_ptr<Bar> bar) {
  MutexLock lock(&mu_);
  if (!bar->ended()) running_.push_back(bar.get());
  bars_.push_back(std::move(bar));
  tally_.changes.fetch_add(1, std::memory_order_relaxed);
  return bars_.back().get();
}

Bar* Progress::AddBar(int64_t total) { return Add(NewBar(total)); }

void Progress::WriteAbove(int fd, std::string_view text) {
  if (!window_) {
    MutexLock buf_lock(&buf_mu_);
    WriteAll(fd, text);
    return;
  }
  // Only the buffer lock: a busy log must not queue behind the bars that
  // are being added, nor behind a drawing that is being made.
  writers_.fetch_add(1, std::memory_order_relaxed);
  MutexLock buf_lock(&buf_mu_);
  writers_.fetch_sub(1, std::memory_order_relaxed);
  if (interrupted_.load()) {
    // The bars stay as the last drawing left them, and the text goes below
    // them, where the cursor stands: erased and drawn again, they would
    // come below the last words of the process.
    buf_.clear();
    if (!cleared_) buf_.append(kClearRow);
    cleared_ = true;
    buf_.append(text);
    WriteAll(fd, buf_);
    buf_.clear();
    return;
  }
  // The erase, the text and the drawing again go in the text's one write:
  // both descriptors are the same terminal, and a log entry costs one
  // system call, not three.
  buf_.clear();
  AppendTerminalErase(lines_, &buf_);
  buf_.append(text);
  lines_ = 0;
  // In a burst of entries from several threads, only the last one draws:
  // the others would draw bars for the next entry to erase at once. The
  // drawing is the last one made; after a resize, the next refresh makes
  // one that fits.
  if (writers_.load(std::memory_order_relaxed) == 0) {
    Window window = window_();
    if (window.columns == drawn_window_.columns &&
        window.rows == drawn_window_.rows) {
      buf_.append(drawn_);
      lines_ = drawn_lines_;
    }
  }
  WriteAll(fd, buf_);
  buf_.clear();
}

void Progress::Refresh() {
  // The drawing yields to the transfers: with every core busy it waits its
  // turn, and fewer drawings are made, instead of taking a share of the
  // cores equal to theirs, which with thousands of bars on a small machine
  // is a noticeable part of the process's time. Linux sets the nice value
  // of this thread alone; should it fail, the display draws as before.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  for (;;) {
    {
      MutexLock lock(&mu_);
      wake_.WaitFor(&mu_, interval_, [this]() REQUIRES(mu_) {
        return stopping_ || interrupted_.load();
      });
    }
    if (!Draw()) return;
  }
}

bool Progress::Draw() {
  Window window;
  int64_t lines = 0;
  bool last;
  bool made;
  {
    MutexLock lock(&mu_);
    if (stopped_ || interrupted_.load()) return false;
    last = stopping_;
    made = Build(&window, last, &lines);
  }
  if (made) {
    MutexLock buf_lock(&buf_mu_);
    if (interrupted_.load()) return false;
    WriteDrawingLocked(lines, window);
  }
  if (!last) return true;
  MutexLock lock(&mu_);
  stopped_ = true;
  wake_.SignalAll();
  return false;
}

bool Progress::Build(Window* window, bool last, int64_t* lines) {
  if (!window_) return BuildForFile(last, lines);
  // Asked at every drawing, so that a resize shows at the next one.
  *window = window_();
  *lines = BuildFitted(*window, last, &building_);
  return true;
}

bool Progress::BuildForFile(bool last, int64_t* lines) {
  // Read before the bars are: a change made while they are read is seen
  // again at the next drawing. With a total of 100, as every bar here has,
  // a new value always draws another percentage; no copy of the last
  // drawing is kept to compare with, which for 100,000 bars is 10 MB.
  const uint64_t changes = tally_.changes.load(std::memory_order_relaxed);
  if (changes == built_changes_) return false;
  if (!last && bars_.size() > kEveryChange && now_() < next_write_) {
    return false;
  }
  built_changes_ = changes;
  *lines = BuildAll(&building_);
  return true;
}

int64_t Progress::BuildAll(std::string* out) {
  // Drawings come far apart with many bars, and the bars have grown in
  // number between them: room for all of them is taken at once, from a
  // line's length in the last drawing, instead of growing the buffer by
  // copies, each of which holds the old one and the new one at once.
  const size_t line = out->empty() ? 0 : out->size() / bars_drawn_ + 1;
  if (out->capacity() < line * bars_.size()) {
    std::string().swap(*out);
    out->reserve(line * bars_.size());
  }
  out->clear();
  bars_drawn_ = std::max<size_t>(1, bars_.size());
  for (const auto& bar : bars_) {
    bar->AppendTo(out);
    out->push_back('\n');
  }
  return static_cast<int64_t>(bars_.size());
}

int64_t Progress::BuildFitted(const Window& window, bool last,
                              std::string* out) {
  const int columns = window.columns > 0 ? window.columns : INT32_MAX;
  const bool batch_line = facts_ && !bars_.empty();
  // One row stays free for the cursor below the drawing: a drawing as tall
  // as the screen would scroll its first line away.
  size_t room =
      window.rows > 0 ? static_cast<size_t>(window.rows - 1) : bars_.size() + 1;
  const bool line_fits = batch_line && room > 0;
  if (line_fits) --room;
  if (bars_.size() > room) {
    Choose(room);
  } else {
    chosen_.clear();
    for (const auto& bar : bars_) chosen_.push_back(bar.get());
  }
  out->clear();
  int64_t lines = 0;
  if (line_fits) {
    BatchView view;
    view.facts = facts_();
    view.shown = static_cast<int64_t>(chosen_.size());
    view.bars = static_cast<int64_t>(bars_.size());
    view.elapsed = std::chrono::duration<double>(
                       std::chrono::steady_clock::now() - started_)
                       .count();
    view.rate = rate_.Add(view.elapsed, view.facts.arrived);
    view.last = last;
    out->append(BatchLine(view, columns));
    out->push_back('\n');
    ++lines;
  }
  for (Bar* bar : chosen_) {
    bar->AppendFitted(columns, out);
    out->push_back('\n');
    ++lines;
  }
  return lines;
}

void Progress::Choose(size_t room) {
  chosen_.clear();
  const uint64_t drawing = ++drawings_;
  for (auto it = running_.begin();
       it != running_.end() && chosen_.size() < room;) {
    Bar* bar = *it;
    if (bar->ended()) {
      it = running_.erase(it);
      continue;
    }
    bar->shown_in_ = drawing;
    chosen_.push_back(bar);
    ++it;
  }
  // Fewer running bars than rows: the ended ones fill the rest. The scan
  // passes over fewer running bars than there are rows.
  for (size_t i = 0; i < bars_.size() && chosen_.size() < room; ++i) {
    Bar* bar = bars_[i].get();
    if (bar->shown_in_ != drawing && bar->ended()) {
      bar->shown_in_ = drawing;
      chosen_.push_back(bar);
    }
  }
}

void Progress::WriteDrawingLocked(int64_t lines, const Window& window) {
  // Errors of these writes are ignored: a display has nowhere to report them.
  if (window_) {
    drawn_.swap(building_);
    drawn_lines_ = lines;
    drawn_window_ = window;
    buf_.clear();
    AppendTerminalErase(lines_, &buf_);
    buf_.append(drawn_);
    // Nothing drawn and nothing to erase: a terminal without bars sees
    // nothing.
    if (!buf_.empty()) WriteAll(fd_, buf_);
    buf_.clear();
    lines_ = lines;
    return;
  }
  if (building_.empty()) return;
  // The erase sequences of the largest drawing so far, kept: with thousands
  // of bars, building them anew every 10 ms showed in profiles.
  const size_t erase_size = sizeof kEraseLine - 1 + sizeof kCursorUp - 1;
  const size_t erase_bytes = static_cast<size_t>(lines_) * erase_size;
  while (erase_.size() < erase_bytes) {
    erase_.append(kEraseLine).append(kCursorUp);
  }
  // One write with the bars: an erase that lands alone, when the process
  // ends before the bars follow (an interrupt on a slow disk), would leave a
  // file whose last drawing shows wiped.
  WriteAll(fd_, std::string_view(erase_.data(), erase_bytes), building_);
  lines_ = lines;
  // Counted from the end of the write, so that an output slower than the
  // budget sets the pace itself.
  next_write_ =
      now_() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::duration<double>(
                       static_cast<double>(erase_bytes + building_.size()) /
                       kFileBytesPerSecond));
}

}  // namespace quernfeld::display
