// Cost of one drawing of the progress display, written to /dev/null.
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

void BM_Drawing(benchmark::State& state) {
  int fd = open("/dev/null", O_WRONLY);
  Progress progress(fd, Progress::kInterval, Progress::kWidth);
  for (int64_t i = 0; i < state.range(0); ++i) {
    Bar* bar = progress.AddBar(100);
    bar->AppendCompleted()->PrependFunc(
        [label = "Video number " + std::to_string(i) + "..."](
            const Bar&, std::string* out) { out->append(label); });
    (void)bar->Set(i % 101);
  }
  for (auto _ : state) ProgressPeer::Draw(&progress);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  close(fd);
}
BENCHMARK(BM_Drawing)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quernfeld::display

BENCHMARK_MAIN();
