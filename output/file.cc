#include "output/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "output/link.h"
#include "util/mutex.h"
#include "util/no_destructor.h"
#include "util/write_all.h"

namespace quernfeld::output {

WritableFile::~WritableFile() { (void)Close(); }

int WritableFile::CreateUnnamed(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  // Nobody else can open it, so it needs no lock; and it is a regular
  // file, as only those can be made so.
  fd_ = fd;
  path_ = dir;
  regular_ = true;
  return 0;
}

int WritableFile::CreateNamed(const std::string& path) {
  // O_EXCL fails on any name that is there, a symlink too, dangling or
  // not: the file is new, and so no one else's.
  int fd = ::open(path.c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  // Locked before anything is written. Only a run that starts meanwhile
  // looks at such a name, and takes what it finds only when unlocked: it
  // checks after taking the lock that the name still leads to the file, as
  // this one does.
  if (!LockIfSole(fd, path)) {
    // Taken between: a name of its own again, from the caller.
    close(fd);
    return EEXIST;
  }
  fd_ = fd;
  path_ = path;
  regular_ = true;
  return 0;
}

void WritableFile::Adopt(int fd, std::string path) {
  fd_ = fd;
  path_ = std::move(path);
  struct stat st;
  regular_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Blocks allocated before the writes come spare ext4 its per-block
// bookkeeping of delayed allocation: a large file's writes took clearly
// less system time after fallocate. KEEP_SIZE leaves the length at what
// was written, so a download that breaks off shows only its bytes. For
// small files the call costs more than it saves.
Error WritableFile::Reserve(int64_t length) {
  if (fd_ < 0 || !regular_ || length < kMinReserve) return Error();
  length_ = length;
  // One first step at a time: on a nearly full disk, calls side by side
  // each take part of the room and then all fail (six downloads of 8 MiB
  // on a tmpfs of 16 MiB: none got its step), where one after the other
  // the first ones get theirs. The lock guards no data, only the step.
  static NoDestructor<Mutex> one_at_a_time;
  MutexLock lock(one_at_a_time.get());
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

Error WritableFile::Restart() {
  if (ftruncate(fd_, 0) != 0) return Error::Errno("truncate", path_, errno);
  const int64_t length = length_;
  length_ = 0;
  reserved_ = 0;
  written_ = 0;
  return Reserve(length);
}

void WritableFile::Trim() {
  // Cutting the file at its own length frees the blocks past its end; a
  // failure only leaves them set aside. The length is the file's, bytes of
  // a write that failed halfway included.
  struct stat st;
  if (fd_ >= 0 && reserved_ > 0 && fstat(fd_, &st) == 0 &&
      st.st_size < reserved_) {
    (void)ftruncate(fd_, st.st_size);
  }
  reserved_ = 0;
}

Error WritableFile::Close() {
  if (fd_ < 0) return Error();
  Trim();
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return Error::Errno("close", path_, errno);
  return Error();
}

}  // namespace quernfeld::output
