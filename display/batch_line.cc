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

namespace {

// One part of the batch line: the texts it can take, longest first, and how
// much it matters: the line keeps the parts that matter most, each in the
// longest of its texts that fits, and from the first one that does not fit
// at all, drops it and every part that matters less. So a part is whole or
// gone, never cut, and which ones go as the window narrows is fixed.
struct Part {
  int rank;    // 0 matters most
  bool count;  // one of the counts, which a comma joins
  std::vector<std::string> texts;
};

std::string Join(const std::vector<Part>& parts, const std::vector<int>& text) {
  std::string line;
  bool last_count = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (text[i] < 0) continue;
    if (!line.empty())
      line.append(parts[i].count && last_count ? ", " : " \u00b7 ");
    line.append(parts[i].texts[static_cast<size_t>(text[i])]);
    last_count = parts[i].count;
  }
  return line;
}

}  // namespace

std::string BatchLine(const BatchView& view, int columns) {
  const BatchFacts& f = view.facts;
  const int64_t waiting =
      std::max<int64_t>(0, f.listed - f.done - f.failed - f.running);
  // Links whose length the total does not hold yet: not begun, not
  // answered, or answered without one.
  const int64_t unsized = waiting + std::max<int64_t>(0, f.unsized_running);
  const bool end = view.last;

  // In the order they stand on the line.
  std::vector<Part> parts;
  // While the list is still being read, the links behind the last one read
  // are in no count: the total and the waiting count are then the least
  // there is, which a count of only the links read would not say.
  const std::string floor = f.all_listed ? "" : "+";
  // The failures stay as long as the counts can make room for them.
  const std::string done = Grouped(f.done), listed = Grouped(f.listed) + floor;
  const std::string failed = ", " + Grouped(f.failed) + " failed";
  parts.push_back({0,
                   true,
                   {done + " of " + listed + " done" + failed,
                    done + "/" + listed + " done" + failed,
                    done + " of " + listed + " done",
                    done + "/" + listed + " done", done + "/" + listed}});
  // The counts come first, after why they do not move: whatever else fits
  // goes after them.
  if (!end || f.running > 0)
    parts.push_back({end ? 1 : 2, true, {Grouped(f.running) + " running"}});
  if (waiting > 0)
    parts.push_back(
        {end ? 2 : 3, true, {Grouped(waiting) + floor + " waiting"}});
  // It says why the counts do not move.
  if (f.holding && !end)
    parts.push_back({1, false, {"the service asks to wait"}});

  const std::string arrived = Bytes(static_cast<double>(f.arrived));
  if (end || f.announced == 0) {
    parts.push_back({end ? 4 : 6, false, {arrived}});
  } else {
    const auto got = static_cast<double>(f.arrived);
    const auto announced = static_cast<double>(f.announced);
    const int unit = UnitOf(std::max(got, announced));
    std::string of;
    if (f.unannounced > 0) {
      // A transfer that announced no length is not in the sum, even once
      // it has ended: the sum is less than the batch.
      of = InUnit(got, unit) + " " + kUnits[unit] + " of at least " +
           InUnit(announced, unit);
    } else {
      of = InUnit(got, unit) + " of " + InUnit(announced, unit) + " " +
           kUnits[unit];
    }
    // A sum of the lengths known so far reads as the batch's when many
    // links are still to begin: with 961 of 5,000 to come, "63.1 of 63.9
    // MiB" looked all but done.
    if (unsized > 0) {
      of += ", " + Grouped(unsized) + floor + " sizes unknown";
    } else if (!f.all_listed) {
      of += ", more to come";
    }
    parts.push_back({6, false, {of, arrived}});
  }
  if (view.shown < view.bars) {
    parts.push_back(
        {end ? 5 : 8,
         false,
         {"showing " + Grouped(view.shown) + " of " + Grouped(view.bars)}});
  }
  if (end) {
    parts.push_back({3, false, {"took " + Clock(std::llround(view.elapsed))}});
    if (view.elapsed > 0) {
      parts.push_back({6,
                       false,
                       {Bytes(static_cast<double>(f.arrived) / view.elapsed) +
                        "/s on average"}});
    }
  } else if (view.rate >= 0) {
    parts.push_back({5, false, {Bytes(view.rate) + "/s"}});
    // Only what is known to be left: a link still waiting, still to be
    // read, or not yet answered with a length would make it a guess.
    if (view.rate > 0 && f.running > 0 && unsized == 0 && f.all_listed) {
      auto left = static_cast<int64_t>(std::ceil(
          static_cast<double>(std::max<int64_t>(0, f.remaining)) / view.rate));
      parts.push_back({4, false, {"about " + Clock(left) + " left"}});
    }
  }

  std::vector<int> text(parts.size(), -1);
  std::vector<size_t> order(parts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return parts[a].rank < parts[b].rank;
  });
  for (size_t i : order) {
    const int n = static_cast<int>(parts[i].texts.size());
    for (text[i] = 0; text[i] < n; ++text[i]) {
      if (columns <= 0 || text::Cells(Join(parts, text)) <= columns) break;
    }
    if (text[i] == n) {
      text[i] = -1;
      break;
    }
  }
  return Join(parts, text);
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
