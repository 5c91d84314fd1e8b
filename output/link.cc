#include "output/link.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace quernfeld::output {

bool CanNameUnnamed() {
  static const bool can = access("/proc/self/fd", X_OK) == 0;
  return can;
}

int LinkUnnamed(int fd, const std::string& path) {
  // Straight from the descriptor where the kernel lets the file's opener do
  // it (Linux 6.10 on; before, only with CAP_DAC_READ_SEARCH), otherwise
  // by way of /proc, whose walk cost a tenth of a small file's time.
  static std::atomic<bool> direct{true};
  if (direct.load(std::memory_order_relaxed)) {
    if (linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    // ENOENT is also what a missing directory gives: only the /proc way
    // tells the two apart.
  }
  char proc[40];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return errno;
  direct.store(false, std::memory_order_relaxed);
  return 0;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace quernfeld::output
