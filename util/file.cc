#include "util/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "util/no_destructor.h"

namespace quernfeld {
namespace {

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The files this process has landed under their final names. Looked up by
// device and inode rather than by path, so that two names of one file (a
// file system that ignores case) count as one.
class Landed {
 public:
  static Landed& Default() {
    static NoDestructor<Landed> landed;
    return *landed;
  }
  std::mutex mu;
  bool Has(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 &&
           files_.count({st.st_dev, st.st_ino}) > 0;
  }
  void Add(dev_t dev, ino_t ino) { files_.insert({dev, ino}); }

 private:
  std::set<std::pair<dev_t, ino_t>> files_;
};

Error TakenError(const std::string& path) {
  return Error::Msg("open " + path +
                    ": another download of this run wrote that file");
}

}  // namespace

bool LandedHere(const std::string& path) {
  Landed& landed = Landed::Default();
  std::lock_guard<std::mutex> lock(landed.mu);
  return landed.Has(path);
}

Error MakeDirs(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : Error::Errno("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (Error err = MakeDirs(parent); !err.ok()) return err;
  }
  if (mkdir(dir.c_str(), 0777) != 0) {
    int err = errno;
    // Another download may have made it in the meantime.
    if (err == EEXIST && IsDir(dir)) return Error();
    return Error::Errno("mkdir", dir, err);
  }
  return Error();
}

size_t NameMax(const std::string& dir) {
  constexpr size_t kCommon = 255;
  for (std::string d = dir;; d = DirName(d)) {
    errno = 0;
    long max = pathconf(d.c_str(), _PC_NAME_MAX);
    if (max > 0) return static_cast<size_t>(max);
    if (errno == 0) return SIZE_MAX;  // no limit
    if (errno != ENOENT) return kCommon;
    if (d == "." || d == "/") return kCommon;
  }
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

WritableFile::~WritableFile() { (void)Close(); }

Error WritableFile::Open(const std::string& path, bool make_dirs) {
  path_ = path;
  // Not O_TRUNC: a file that another download is writing must not be cut
  // before the lock says so.
  constexpr int kFlags = O_RDWR | O_CREAT | O_CLOEXEC;
  int fd = open(path.c_str(), kFlags, 0666);
  // The directories are looked at only when the open says they may be
  // missing: a stat of them for every file showed with thousands of files.
  if (fd < 0 && make_dirs && (errno == ENOENT || errno == ENOTDIR)) {
    if (Error err = MakeDirs(DirName(path)); !err.ok()) return err;
    fd = open(path.c_str(), kFlags, 0666);
  }
  if (fd < 0) return Error::Errno("open", path, errno);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) {
      return Error::Msg("open " + path +
                        ": the file is being written by another download");
    }
    return Error::Errno("flock", path, err);
  }
  // Only a regular file with something in it has a length to cut; O_TRUNC
  // too ignores the rest (a terminal, a pipe, /dev/full). Cutting an empty
  // file is not free either: ext4 then writes the file back when it is
  // closed, which made every close of a new download wait for the disk.
  struct stat st;
  regular_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (regular_ && st.st_size > 0 && ftruncate(fd, 0) != 0) {
    int err = errno;
    close(fd);
    return Error::Errno("truncate", path, err);
  }
  fd_ = fd;
  return Error();
}

// Blocks allocated before the writes come spare ext4 its per-block
// bookkeeping of delayed allocation: writing 2 GiB in 32 KiB pieces took a
// quarter less system time after fallocate. KEEP_SIZE leaves the length at
// what was written, so a download that breaks off shows only its bytes.
// For small files the call costs more than it saves: with 10,000 files of
// 64 KiB it took 4.6% of the time.
Error WritableFile::Reserve(int64_t length) {
  if (fd_ < 0 || !regular_ || length < kMinReserve) return Error();
  length_ = length;
  // One first step at a time: on a nearly full disk, calls side by side
  // each take part of the room and then all fail (six downloads of 8 MiB
  // on a tmpfs of 16 MiB: none got its step), where one after the other
  // the first ones get theirs.
  static NoDestructor<std::mutex> one_at_a_time;
  std::lock_guard<std::mutex> lock(*one_at_a_time);
  if (int err = ReserveTo(std::min(length, kReserveStep)); err == ENOSPC) {
    return Error::Errno("write", path_, err);
  }
  return Error();
}

int WritableFile::ReserveTo(int64_t end) {
  if (end <= reserved_) return 0;
  int err = 0;
  if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, reserved_, end - reserved_) != 0) {
    err = errno;
  }
  // Even a failed call (no room for it all) may have set aside some blocks,
  // which Close gives back. After a failure no more is asked for: a file
  // system that cannot set space aside will not learn to, and a disk with
  // no room for the next step may still hold the rest of a body shorter
  // than its announced length. The writes then fail where the disk does.
  reserved_ = end;
  if (err != 0) length_ = 0;
  return err;
}

Error WritableFile::Write(std::string_view data) {
  if (int err = WriteAll(fd_, data); err != 0) {
    return Error::Errno("write", path_, err);
  }
  written_ += static_cast<int64_t>(data.size());
  // Renewed once half a step is left: one call every 4 MiB.
  if (length_ > 0 && reserved_ < length_ &&
      reserved_ - written_ < kReserveStep / 2) {
    (void)ReserveTo(std::min(length_, written_ + kReserveStep));
  }
  return Error();
}

Error WritableFile::Close() {
  if (fd_ < 0) return Error();
  int fd = fd_;
  fd_ = -1;
  // Cutting the file at its own length frees the blocks past its end; a
  // failure only leaves them set aside. The length is the file's, bytes of
  // a write that failed halfway included.
  struct stat st;
  if (reserved_ > 0 && fstat(fd, &st) == 0 && st.st_size < reserved_) {
    (void)ftruncate(fd, st.st_size);
  }
  if (close(fd) != 0) return Error::Errno("close", path_, errno);
  return Error();
}

Error WritableFile::Land(const std::string& final_path) {
  bool regular = regular_;
  if (Error err = Close(); !err.ok()) return err;
  if (!regular) return Error();
  // The check and the rename under one lock: two downloads of one name that
  // end at once must not both find it free.
  Landed& landed = Landed::Default();
  std::lock_guard<std::mutex> lock(landed.mu);
  if (landed.Has(final_path)) return TakenError(final_path);
  if (rename(path_.c_str(), final_path.c_str()) != 0) {
    return Error::Errno("rename", final_path, errno);
  }
  landed.Add(dev_, ino_);
  return Error();
}

}  // namespace quernfeld
