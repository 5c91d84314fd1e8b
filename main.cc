// quernfeld: downloads every video listed in ./dl.txt into ./output.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "display/progress.h"
#include "download.h"
#include "http/client.h"
#include "log/logger.h"
#include "output/names.h"
#include "output/room.h"
#include "task/interrupt.h"
#include "task/loop.h"
#include "util/error.h"

namespace {

// A standard descriptor that the process was started without would be
// taken by the next descriptor opened, a socket or a download's file, and
// the bars or the log would go into it. Each one that is closed is opened
// on /dev/null, lowest first, so that open gives each its own number.
// Returns the errno of an open that failed, or 0.
int OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (open("/dev/null", O_RDWR) < 0) return errno;
  }
  return 0;
}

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

// A hold's length as the log gives it: "500 ms", "1 s", "1.5 s".
std::string HoldText(std::chrono::nanoseconds length) {
  char buf[32];
  // A first hold of 50 ms would read "0.1 s".
  if (length < std::chrono::seconds(1)) {
    std::snprintf(
        buf, sizeof buf, "%lld ms",
        static_cast<long long>(
            std::chrono::round<std::chrono::milliseconds>(length).count()));
    return buf;
  }
  std::snprintf(
      buf, sizeof buf, "%g s",
      std::round(std::chrono::duration<double>(length).count() * 10) / 10);
  return buf;
}

}  // namespace

int main() {
  using namespace quernfeld;
  // Before anything opens a descriptor: the logger's time zone file, too.
  int null_err = OpenClosedStandardDescriptors();
  // Output errors are ignored, not fatal: a closed pipe must not kill the
  // downloads.
  signal(SIGPIPE, SIG_IGN);
  // A write past the file size limit (ulimit -f) then fails with EFBIG, and
  // is that download's error, as a full disk is, instead of killing the
  // run with every other download's bytes.
  signal(SIGXFSZ, SIG_IGN);
  RaiseOpenFileLimit();
  Logger& log = Logger::Default();
  if (null_err != 0)
    log.Fatal(Error::Errno("open", "/dev/null", null_err).text());

  // Once the banner is out, standard output belongs to the display. When
  // the log goes to the same terminal, its entries go above the bars:
  // written between two drawings, the next erase would wipe them.
  display::Progress progress(STDOUT_FILENO, display::Progress::kInterval,
                             display::Progress::kWidth,
                             display::Progress::TerminalOf(STDOUT_FILENO));
  if (progress.SharesTerminal(STDERR_FILENO)) {
    log.SetWriter([&progress](int fd, std::string_view entry) {
      progress.WriteAbove(fd, entry);
    });
  }
  Batch batch = NewBatch("./dl.txt", "./output");
  // The rest of what the downloads work with. Like the display, made here
  // and never destroyed: main ends the process without returning, while
  // downloads and relays may still run. A bar that moves a millisecond late is
  // never seen on a display redrawn every 10, so the transfers hand their
  // values to the relays' thread without waking it.
  output::Room room(batch.destDir);
  task::Loop relays(std::chrono::milliseconds(1));
  batch.context.room = &room;
  // Asked once: every download of the run writes into that one directory.
  batch.context.name_max = output::NameMax(batch.destDir);
  batch.context.progress = &progress;
  batch.context.relays = &relays;
  // Before any thread starts, which inherits the blocked signals, and
  // before the first write, which may block. The count is the entry's plain
  // number, as the log gives every number. The transfers are not waited
  // for; the process then dies of the signal, with the status that a shell
  // gives a command that a signal ended.
  if (Error err = WatchInterrupts([&progress, &log, &room,
                                   counts = batch.counts](int) {
        // The room counts a download done at the instant its file lands.
        auto unfinished = [&counts, &room] {
          return std::max<int64_t>(
              0, counts->listed.load() - room.landed() - counts->failed.load());
        };
        // Every listed download has landed or failed: the signal came after
        // the run's last change to ./output, and changes nothing. Once true
        // it stays true, whatever the downloads still do.
        auto over = [&counts, &unfinished] {
          return counts->all_listed.load() && unfinished() == 0;
        };
        if (over()) return false;
        // What arrived of the files being written is kept. After this no
        // file lands, so the count is of every download that did not. The
        // room's locks stay held: every download that then makes, commits
        // or rolls back a file parks until the process dies. A landing
        // under way ends first, and may have been the run's last.
        room.Interrupt();
        if (over()) {
          room.Resume();
          return false;
        }
        // Every part has its name: from here a second signal may end the
        // process, since the drawing and the entry may wait on their output.
        LetSecondSignalEnd();
        progress.Interrupt();
        const int64_t left = unfinished();
        log.Printf(left == 1 ? "Interrupted: %d download did not finish"
                             : "Interrupted: %d downloads did not finish",
                   {left});
        return true;
      });
      !err.ok()) {
    log.Fatal(err.text());
  }

  // A pipe that is full already (its reader stopped) would hold the
  // banner, and every download behind it: it gets the banner only once it
  // has room, within the wait the display gives its last drawing, and
  // otherwise not at all. Room for a byte is room for ten.
  static const char kBanner[] = "quernfeld\n";
  struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
  if (poll(&out, 1, static_cast<int>(display::Progress::kOutputWait.count())) ==
          1 &&
      (out.revents & POLLOUT)) {
    [[maybe_unused]] ssize_t n =
        write(STDOUT_FILENO, kBanner, sizeof kBanner - 1);
  }

  if (Error err = http::Engine::Init(); !err.ok()) log.Fatal(err.text());
  http::Engine& engine = http::Engine::Default();
  batch.context.engine = &engine;
  // Once per hold, however many requests the service refused meanwhile.
  engine.SetHoldListener([&log](std::string_view host,
                                const http::HostPace::Hold& hold,
                                std::string_view status) {
    if (hold.refusing) {
      log.Printf(
          "The service refuses every request (%s); no longer waiting "
          "for %s",
          {status, host});
    } else if (hold.asked) {
      log.Printf("The service asks to wait %s (%s); asking %s more slowly",
                 {HoldText(hold.length), status, host});
    } else {
      log.Printf(
          "The service asks to slow down (%s); waiting %s, then asking "
          "%s more slowly",
          {status, HoldText(hold.length), host});
    }
  });
  engine.SetLimitListener([&log](std::string_view host, long limit,
                                 std::string_view status) {
    log.Printf(limit == 1 ? "The service takes at most %d download at once "
                            "from here (%s); asking %s for no more"
                          : "The service takes at most %d downloads at once "
                            "from here (%s); asking %s for no more",
               {limit, status, host});
  });
  batch.Start();
  // Progress relays may still wait on the engine threads. End at once rather
  // than run exit handlers (libcurl's and OpenSSL's among them) under it;
  // every write went straight to its descriptor, so nothing is lost.
  _exit(0);
}
