// quernfeld: downloads every video listed in ./dl.txt into ./output.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "display/progress.h"
#include "download.h"
#include "http/client.h"
#include "log/logger.h"

namespace {

// Every download holds a socket and a file at once; the soft limit on
// descriptors (often 1,024) would stop a long list early.
void RaiseOpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main() {
  using namespace quernfeld;
  // Output errors are ignored, not fatal: a closed pipe must not kill the
  // downloads.
  signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();
  Logger& log = Logger::Default();

  static const char kBanner[] = "quernfeld\n";
  [[maybe_unused]] ssize_t n =
      write(STDOUT_FILENO, kBanner, sizeof kBanner - 1);

  // After the banner, standard output belongs to the display. When the log
  // goes to the same terminal, its entries go above the bars: written
  // between two drawings, the next erase would wipe them.
  display::Progress& progress = display::Progress::Default();
  if (progress.SharesTerminal(STDERR_FILENO)) {
    log.SetWriter([&progress](int fd, std::string_view entry) {
      progress.WriteAbove(fd, entry);
    });
  }
  if (Error err = http::Engine::Init(); !err.ok()) log.Fatal(err.text());
  Batch batch = NewBatch("./dl.txt", "./output");
  batch.Start();
  // Progress relays may still wait on the engine thread. End at once rather
  // than run exit handlers (libcurl's and OpenSSL's among them) under it;
  // every write went straight to its descriptor, so nothing is lost.
  _exit(0);
}
