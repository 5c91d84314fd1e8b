#include "util/landing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace quernfeld {
namespace {

// Whether `path` names the file open on `fd`.
bool SameFile(int fd, const std::string& path) {
  struct stat mine, there;
  return fstat(fd, &mine) == 0 && stat(path.c_str(), &there) == 0 &&
         mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

}  // namespace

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

bool RemoveIfUnheld(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT || unlink(path.c_str()) == 0;
  bool removed = false;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) removed = unlink(path.c_str()) == 0;
  close(fd);
  return removed;
}

int LinkPart(int fd, const std::string& part) {
  int err = LinkUnnamed(fd, part);
  if (err == EEXIST) {
    if (SameFile(fd, part)) return 0;
    if (!RemoveIfUnheld(part)) return EBUSY;
    err = LinkUnnamed(fd, part);
  }
  if (err == 0) Landed::Default().AddLeftover(part);
  return err;
}

int LinkAside(int fd, const std::string& part, std::string* aside) {
  static std::atomic<uint64_t> seq{0};
  std::string_view stem(part);
  stem.remove_suffix(std::min(stem.size(), sizeof ".part" - 1));
  *aside = std::string(stem) + "." + std::to_string(getpid()) + "-" +
           std::to_string(seq.fetch_add(1)) + ".part";
  return LinkUnnamed(fd, *aside);
}

void Unnamed::NameAllAndHold() {
  mu_.lock();
  for (const auto& [fd, part] : files_) {
    // One that has just got its final name keeps that one alone.
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_nlink > 0) continue;
    (void)LinkPart(fd, *part);
  }
}

bool CanNameUnnamed() {
  static const bool can = access("/proc/self/fd", X_OK) == 0;
  return can;
}

Error TakenError(const std::string& path) {
  return Error::Msg("open " + path +
                    ": another download of this run wrote that file");
}

bool LandedHere(const std::string& path) {
  return Landed::Default().HasPath(path);
}

void NoteLeftoverParts(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  constexpr std::string_view kSuffix = ".part";
  while (struct dirent* entry = readdir(d)) {
    std::string_view name(entry->d_name);
    if (name.size() > kSuffix.size() &&
        name.substr(name.size() - kSuffix.size()) == kSuffix) {
      Landed::Default().AddLeftover(dir + "/" + std::string(name));
    }
  }
  closedir(d);
}

void NameUnfinishedFiles() { Unnamed::Default().NameAllAndHold(); }

}  // namespace quernfeld
