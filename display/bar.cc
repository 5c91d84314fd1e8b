#include "display/bar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "text/width.h"

namespace quernfeld::display {
namespace {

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

Bar::Bar(int64_t total, int width, BarChars chars, Tally* tally)
    : total_(total), width_(width), chars_(chars), tally_(tally) {}

Error Bar::Set(int64_t value) {
  WriterLock lock(&mu_);
  if (value > total_) {
    return Error::Msg("value " + std::to_string(value) + " is over the total " +
                      std::to_string(total_));
  }
  if (value != value_ && tally_) {
    tally_->changes.fetch_add(1, std::memory_order_relaxed);
  }
  value_ = value;
  if (value == total_) ended_.store(true, std::memory_order_release);
  return Error();
}

void Bar::Stop() {
  WriterLock lock(&mu_);
  ended_.store(true, std::memory_order_release);
}

Bar* Bar::AppendCompleted() {
  WriterLock lock(&mu_);
  appended_.push_back([](const Bar& bar, std::string* out)
                          REQUIRES_SHARED(bar.mu_) {
                            AppendPercent(bar.CompletedPercent(), out);
                          });
  return this;
}

void Bar::PrependFunc(Decorator fn) {
  WriterLock lock(&mu_);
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
  ReaderLock lock(&mu_);
  AppendLocked(width_, out);
}

void Bar::AppendFitted(int cells, std::string* out) const {
  ReaderLock lock(&mu_);
  const size_t start = out->size();
  AppendLocked(width_, out);
  if (text::Cells(std::string_view(*out).substr(start)) <= cells) return;
  out->resize(start);
  // What a line says first is how far its work has come: the texts on the
  // right (the percentage) stay whole as long as anything else can give
  // way. The bar gives up cells down to kMinWidth, then the texts on the
  // left are cut and end in "…", down to that alone, then the bar goes.
  std::string left, right;
  AppendLeft(&left);
  AppendRight(&right);
  const int right_cells = text::Cells(right);
  const int sep = left.empty() ? 0 : 1;
  auto bar_room = [&] { return cells - text::Cells(left) - sep - right_cells; };
  if (bar_room() < kMinWidth && !left.empty()) {
    const int keep = std::max(1, cells - sep - kMinWidth - right_cells);
    if (text::Cells(left) > keep) {
      left.resize(text::PrefixInCells(left, keep - 1));
      left.append("…");  // one cell
    }
  }
  // A bar of one cell would be a bracket alone.
  int width = std::min(bar_room(), width_);
  if (width < 2) width = 0;
  out->append(left);
  if (sep) out->push_back(' ');
  AppendCells(total_, value_, width, chars_, out);
  out->append(right);
  // Narrower still than "…" and the percentage: cut from the right.
  out->resize(start +
              text::PrefixInCells(std::string_view(*out).substr(start), cells));
}

void Bar::AppendLeft(std::string* out) const {
  // The left decorations stand in the reverse order of their adding.
  for (auto fn = prepended_.rbegin(); fn != prepended_.rend(); ++fn) {
    if (fn != prepended_.rbegin()) out->push_back(' ');
    (*fn)(*this, out);
  }
}

void Bar::AppendRight(std::string* out) const {
  for (const Decorator& fn : appended_) {
    out->push_back(' ');
    fn(*this, out);
  }
}

void Bar::AppendLocked(int width, std::string* out) const {
  AppendLeft(out);
  if (!prepended_.empty()) out->push_back(' ');
  AppendCells(total_, value_, width, chars_, out);
  AppendRight(out);
}

}  // namespace quernfeld::display
