// Prints every form the batch line takes, one a line, sorted: BatchLine's
// own output for batches of every kind it tells apart (ending or not, the
// list read or not, links waiting, sizes unknown, a service that holds
// requests, more bars than rows, a rate or none) and of figures from one
// digit to seven, at every width, each figure written "#", or "#.#" for one
// with a point. bench/check_doc.py holds the documents' quotes of the line
// to these: the line is built from pieces, so no one string of the code
// holds what a quote of it must match.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "display/batch_line.h"
#include "text/width.h"

namespace quernfeld::display {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// `line` with each figure (digits, with commas or a point between them) put
// as "#", or "#.#" when it has a point.
std::string Form(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size();) {
    if (!IsDigit(line[i])) {
      out.push_back(line[i++]);
      continue;
    }
    bool point = false;
    while (i < line.size() && (IsDigit(line[i]) ||
                               ((line[i] == ',' || line[i] == '.') &&
                                i + 1 < line.size() && IsDigit(line[i + 1])))) {
      point = point || line[i] == '.';
      ++i;
    }
    out.append(point ? "#.#" : "#");
  }
  return out;
}

struct Counts {
  int64_t done, failed, running, waiting;
};

struct Sizes {
  int64_t arrived, announced, remaining;
};

constexpr int64_t kMiB = 1 << 20;

// The line at every width of `view`: from the widest down, each next width
// one cell short of the last line, since every width from a line's length
// up to the width that gave it gives the same line.
void AddEveryWidth(const BatchView& view, std::set<std::string>* forms) {
  std::string line = BatchLine(view, 0);
  forms->insert(Form(line));
  for (int columns = text::Cells(line) - 1; columns > 0;) {
    line = BatchLine(view, columns);
    if (line.empty()) break;
    forms->insert(Form(line));
    columns = std::min(columns, text::Cells(line)) - 1;
  }
}

}  // namespace
}  // namespace quernfeld::display

int main() {
  using quernfeld::display::BatchView;
  using quernfeld::display::Counts;
  using quernfeld::display::kMiB;
  using quernfeld::display::Sizes;
  const Counts counts[] = {{0, 0, 3, 0},        {1, 0, 2, 0},
                           {38, 2, 0, 0},       {3, 1, 0, 2},
                           {4039, 0, 252, 709}, {40390, 12, 1500, 58098},
                           {1234567, 0, 5, 10}};
  // Nothing announced yet; then bytes in each unit.
  const Sizes sizes[] = {{0, 0, 0},
                         {512, 1000, 488},
                         {3000, 9000, 6000},
                         {66165555, 67004416, 838861},
                         {1100 * kMiB, 1350 * kMiB, 250 * kMiB}};
  std::set<std::string> forms;
  for (const Counts& c : counts) {
    for (const Sizes& s : sizes) {
      for (int mask = 0; mask < 32; ++mask) {
        BatchView view;
        auto& f = view.facts;
        f.done = c.done;
        f.failed = c.failed;
        f.running = c.running;
        f.listed = c.done + c.failed + c.running + c.waiting;
        f.arrived = s.arrived;
        f.announced = s.announced;
        f.remaining = s.remaining;
        f.all_listed = mask & 1;
        f.holding = mask & 2;
        f.unannounced = mask & 4 ? 2 : 0;
        f.unsized_running = mask & 8 ? std::min<int64_t>(2, c.running) : 0;
        view.bars = c.done + c.failed + c.running;
        view.shown = mask & 16 ? std::min<int64_t>(22, view.bars) : view.bars;
        for (double rate : {-1.0, 0.0, 2.5 * kMiB}) {
          view.rate = rate;
          quernfeld::display::AddEveryWidth(view, &forms);
        }
        view.last = true;
        view.rate = -1;
        for (double elapsed : {0.0, 2.4, 3700.0}) {
          view.elapsed = elapsed;
          quernfeld::display::AddEveryWidth(view, &forms);
        }
      }
    }
  }
  for (const std::string& form : forms) std::printf("%s\n", form.c_str());
  return 0;
}
