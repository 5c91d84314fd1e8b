#include "display/progress.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "task/thread.h"
#include "util/file.h"
#include "util/no_destructor.h"

namespace quernfeld::display {
namespace {

constexpr char kEraseLine[] = "\x1b[2K";
constexpr char kCursorUp[] = "\x1b[1A";

void AppendCells(int64_t total, int64_t value, int width, const BarChars& chars,
                 std::string* out) {
  double percent =
      static_cast<double>(value) / static_cast<double>(total) * 100;
  int filled = std::clamp(static_cast<int>(width * (percent / 100)), 0, width);
  size_t start = out->size();
  out->append(static_cast<size_t>(filled), chars.fill);
  out->append(static_cast<size_t>(width - filled), chars.empty);
  char* cells = out->data() + start;
  if (filled > 0 && filled < width) cells[filled - 1] = chars.head;
  if (width > 0) {
    cells[0] = chars.left;
    cells[width - 1] = chars.right;
  }
}

void AppendPercent(double percent, std::string* out) {
  // "%3.f%%", without printf for the usual case of a percentage at a whole
  // number: far from a half, rounding to the nearest is what printf does.
  double whole = std::nearbyint(percent);
  if (percent >= 0 && whole < 1000 && std::fabs(percent - whole) < 0.25) {
    int n = static_cast<int>(whole);
    char digits[4] = {' ', ' ', static_cast<char>('0' + n % 10), '%'};
    if (n >= 10) digits[1] = static_cast<char>('0' + n / 10 % 10);
    if (n >= 100) digits[0] = static_cast<char>('0' + n / 100);
    out->append(digits, 4);
    return;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%3.f%%", percent);
  out->append(buf);
}

}  // namespace

std::string Cells(int64_t total, int64_t value, int width,
                  const BarChars& chars) {
  std::string cells;
  AppendCells(total, value, width, chars, &cells);
  return cells;
}

Bar::Bar(int64_t total, int width, BarChars chars)
    : total_(total), width_(width), chars_(chars) {}

Error Bar::Set(int64_t value) {
  std::unique_lock lock(mu_);
  if (value > total_) {
    return Error::Msg("value " + std::to_string(value) + " is over the total " +
                      std::to_string(total_));
  }
  value_ = value;
  return Error();
}

Bar* Bar::AppendCompleted() {
  std::unique_lock lock(mu_);
  appended_.push_back([](const Bar& bar, std::string* out) {
    AppendPercent(bar.CompletedPercent(), out);
  });
  return this;
}

void Bar::PrependFunc(Decorator fn) {
  std::unique_lock lock(mu_);
  prepended_.push_back(std::move(fn));
}

double Bar::CompletedPercent() const {
  return static_cast<double>(value_) / static_cast<double>(total_) * 100;
}

std::string Bar::String() const {
  std::string line;
  AppendTo(&line);
  return line;
}

void Bar::AppendTo(std::string* out) const {
  std::shared_lock lock(mu_);
  // The left decorations stand in the reverse order of their adding.
  for (auto fn = prepended_.rbegin(); fn != prepended_.rend(); ++fn) {
    (*fn)(*this, out);
    out->push_back(' ');
  }
  AppendCells(total_, value_, width_, chars_, out);
  for (const Decorator& fn : appended_) {
    out->push_back(' ');
    fn(*this, out);
  }
}

Progress& Progress::Default() {
  static NoDestructor<Progress> progress(STDOUT_FILENO, kInterval, kWidth);
  return *progress;
}

Progress::Progress(int fd, std::chrono::milliseconds interval, int width)
    : fd_(fd), interval_(interval), width_(width) {}

Error Progress::Start() {
  return task::StartThread("refresh", [this] { Refresh(); });
}

Bar* Progress::AddBar(int64_t total) {
  std::unique_lock lock(mu_);
  bars_.push_back(std::make_unique<Bar>(total, width_));
  return bars_.back().get();
}

void Progress::Refresh() {
  // The drawing yields to the transfers: with every core busy it waits its
  // turn, and fewer drawings are made, instead of taking a share of the
  // cores equal to theirs (with 10,000 bars, a tenth of the process's time
  // on two cores). Linux sets the nice value of this thread alone; should
  // it fail, the display draws as before.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  for (;;) {
    std::chrono::milliseconds interval;
    {
      std::unique_lock lock(mu_);
      interval = interval_;
    }
    // Nothing ever stops the display, so the wait is a plain sleep.
    std::this_thread::sleep_for(interval);
    Draw();
  }
}

void Progress::Draw() {
  std::unique_lock lock(mu_);
  for (const auto& bar : bars_) {
    // The bar's lock is let go before the buffer's is taken.
    line_.clear();
    bar->AppendTo(&line_);
    std::lock_guard<std::mutex> buf_lock(buf_mu_);
    buf_.append(line_);
    buf_.push_back('\n');
  }
  Flush();
}

void Progress::Flush() {
  std::lock_guard<std::mutex> lock(buf_mu_);
  if (buf_.empty()) return;
  // The erase sequences of the largest drawing so far, kept: with thousands
  // of bars, building them anew every 10 ms showed in profiles.
  const size_t erase_size = sizeof kEraseLine - 1 + sizeof kCursorUp - 1;
  while (erase_.size() < static_cast<size_t>(lines_) * erase_size) {
    erase_.append(kEraseLine).append(kCursorUp);
  }
  // Errors of these writes are ignored: a display has nowhere to report them.
  WriteAll(fd_, std::string_view(erase_.data(),
                                 static_cast<size_t>(lines_) * erase_size));
  int64_t lines = 0;
  std::string_view rest(buf_);
  for (size_t at; (at = rest.find('\n')) != std::string_view::npos;
       rest.remove_prefix(at + 1)) {
    ++lines;
  }
  lines_ = lines;
  WriteAll(fd_, buf_);
  buf_.clear();
}

}  // namespace quernfeld::display
