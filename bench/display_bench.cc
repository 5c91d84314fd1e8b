// Cost of one drawing of the progress display, written to /dev/null, as to
// a file and as to a terminal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "display/progress.h"

namespace quernfeld::display {

class ProgressPeer {
 public:
  static void Draw(Progress* p) { p->Draw(); }
};

namespace {

// Drawings to a file (range 1 = 0) or to a terminal of 80 × 24 (1), of
// range 0 bars, every other one done; the terminal's with the batch line,
// as the program draws it.
void BM_Drawing(benchmark::State& state) {
  int fd = open("/dev/null", O_WRONLY);
  Progress::WindowSize window = nullptr;
  if (state.range(1)) window = [] { return Progress::Window{80, 24}; };
  Progress progress(fd, Progress::kInterval, Progress::kWidth, window);
  const int64_t n = state.range(0);
  progress.SetFacts([n] {
    return BatchFacts{.listed = n,
                      .done = n / 2,
                      .running = n - n / 2,
                      .all_listed = true,
                      .arrived = n << 19,
                      .announced = n << 20,
                      .remaining = n << 19};
  });
  for (int64_t i = 0; i < state.range(0); ++i) {
    Bar* bar = progress.AddBar(100);
    bar->AppendCompleted()->PrependFunc(
        [label = "Video number " + std::to_string(i) + "..."](
            const Bar&, std::string* out) { out->append(label); });
    (void)bar->Set(i % 2 ? 100 : i % 100);
  }
  for (auto _ : state) ProgressPeer::Draw(&progress);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  close(fd);
}
BENCHMARK(BM_Drawing)
    ->ArgsProduct({{1, 100, 1000, 10000}, {0, 1}})
    ->ArgNames({"bars", "terminal"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quernfeld::display

BENCHMARK_MAIN();
