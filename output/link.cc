#include "output/link.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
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

bool LockIfSole(int fd, const std::string& path, struct stat* st) {
  // Locked, the file is another writer's, alive. A second name is someone
  // else's file, which a name in the directory only reaches: a hard link
  // planted there. A name that leads elsewhere after the lock was taken
  // moved meanwhile, and what it leads to now was never looked at. A
  // writer renames its file only while it holds the lock, so a name that
  // still leads to the locked file keeps doing so.
  struct stat mine, there;
  if (fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode) || mine.st_nlink != 1 ||
      flock(fd, LOCK_EX | LOCK_NB) != 0 || lstat(path.c_str(), &there) != 0 ||
      !SameFile(mine, there))
    return false;
  if (st != nullptr) *st = mine;
  return true;
}

}  // namespace quernfeld::output
