#include "display/batch_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "text/width.h"

namespace quernfeld::display {
namespace {

// `n` with a comma between groups of three digits.
std::string Grouped(int64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  size_t first = digits[0] == '-' ? 1 : 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > first && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};

// The binary unit that `bytes` reads best in: the largest that leaves a
// whole number in front of the point, once rounded to one decimal.
int UnitOf(double bytes) {
  int unit = 0;
  while (unit < 4 && bytes >= (unit == 0 ? 1024 : 1023.95)) {
    bytes /= 1024;
    ++unit;
  }
  return unit;
}

// `bytes` in `unit`, without the unit's name: whole bytes, or one decimal.
std::string InUnit(double bytes, int unit) {
  if (unit == 0) return std::to_string(static_cast<int64_t>(bytes));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", bytes / std::pow(1024.0, unit));
  return buf;
}

std::string Bytes(double bytes) {
  int unit = UnitOf(bytes);
  return InUnit(bytes, unit) + " " + kUnits[unit];
}

// "M:SS", or "H:MM:SS" from an hour on.
std::string Clock(int64_t seconds) {
  char buf[32];
  if (seconds >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld",
                  static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60),
                  static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld",
                  static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return buf;
}

}  // namespace

std::string BatchLine(const BatchView& view, int columns) {
  const BatchFacts& f = view.facts;
  const int64_t waiting =
      std::max<int64_t>(0, f.listed - f.done - f.failed - f.running);
  std::string counts = Grouped(f.done) + " of " + Grouped(f.listed) +
                       " done, " + Grouped(f.failed) + " failed";
  if (!view.last || f.running > 0)
    counts.append(", ").append(Grouped(f.running)).append(" running");
  if (waiting > 0)
    counts.append(", ").append(Grouped(waiting)).append(" waiting");

  std::string bytes;
  if (view.last || f.announced == 0) {
    bytes = Bytes(static_cast<double>(f.arrived));
  } else {
    const auto arrived = static_cast<double>(f.arrived);
    const auto announced = static_cast<double>(f.announced);
    const int unit = UnitOf(std::max(arrived, announced));
    if (f.unannounced > 0) {
      // The lengths that were announced add up to less than the batch.
      bytes = InUnit(arrived, unit) + " " + kUnits[unit] + " of at least " +
              InUnit(announced, unit);
    } else {
      bytes = InUnit(arrived, unit) + " of " + InUnit(announced, unit) + " " +
              kUnits[unit];
    }
  }

  // Kept whatever the width; the ones after them go first.
  // While the service holds requests, that comes next to the counts: it
  // says why they do not move. After the bytes it was cut inside the words
  // at 80 columns.
  std::vector<std::string> parts = {counts};
  if (f.holding && !view.last) parts.push_back("the service asks to wait");
  parts.push_back(bytes);
  if (view.shown < view.bars) {
    parts.push_back("showing " + Grouped(view.shown) + " of " +
                    Grouped(view.bars));
  }
  const size_t kept = parts.size();
  if (view.last) {
    parts.push_back("took " + Clock(std::llround(view.elapsed)));
    if (view.elapsed > 0) {
      parts.push_back(Bytes(static_cast<double>(f.arrived) / view.elapsed) +
                      "/s on average");
    }
  } else if (view.rate >= 0) {
    parts.push_back(Bytes(view.rate) + "/s");
    // Only what is known to be left: a link still waiting, still to be
    // read, or not yet answered with a length would make it a guess.
    if (view.rate > 0 && f.running > 0 && f.unsized_running == 0 &&
        waiting == 0 && f.all_listed) {
      auto left = static_cast<int64_t>(std::ceil(
          static_cast<double>(std::max<int64_t>(0, f.remaining)) / view.rate));
      parts.push_back("about " + Clock(left) + " left");
    }
  }

  std::string line;
  for (;;) {
    line.clear();
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) line.append(" \u00b7 ");
      line.append(parts[i]);
    }
    if (columns <= 0 || parts.size() == kept || text::Cells(line) <= columns)
      break;
    parts.pop_back();
  }
  if (columns > 0) line.resize(text::PrefixInCells(line, columns));
  return line;
}

double RateWindow::Add(double seconds, int64_t total) {
  if (samples_.empty() || seconds - samples_.back().seconds >= kSpan / 10)
    samples_.push_back({seconds, total});
  // The oldest sample kept is the last one at or before the window's start,
  // so that a full window spans all of kSpan.
  while (samples_.size() >= 2 && samples_[1].seconds <= seconds - kSpan)
    samples_.pop_front();
  const Sample& first = samples_.front();
  const double span = seconds - first.seconds;
  if (span < kMinSpan) return -1;
  return static_cast<double>(total - first.total) / span;
}

}  // namespace quernfeld::display
