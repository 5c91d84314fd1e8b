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
#include <utility>

#include "util/landing.h"
#include "util/no_destructor.h"

namespace quernfeld {
namespace {

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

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

Error WritableFile::Open(const std::string& path, bool make_dirs,
                         bool unnamed) {
  path_ = path;
  if (unnamed && CanNameUnnamed()) {
    std::string dir = DirName(path);
    constexpr int kUnnamedFlags = O_TMPFILE | O_RDWR | O_CLOEXEC;
    int fd = open(dir.c_str(), kUnnamedFlags, 0666);
    if (fd < 0 && make_dirs && (errno == ENOENT || errno == ENOTDIR)) {
      if (Error err = MakeDirs(dir); !err.ok()) return err;
      fd = open(dir.c_str(), kUnnamedFlags, 0666);
    }
    if (fd >= 0) {
      // Nobody else can open it, so it needs no lock; and it is a regular
      // file, as only those can be made so.
      regular_ = true;
      unnamed_ = true;
      fd_ = fd;
      Unnamed::Default().Add(fd, &path_);
      return Error();
    }
    // File systems without unnamed files (EOPNOTSUPP), and older kernels
    // (EISDIR), get a part file by name from the start.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return Error::Errno("open", path, errno);
  }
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
  // Ended short of landing: what arrived keeps, or takes, the part name,
  // which a later download of the name that lands replaces.
  int err = unnamed_ ? LinkPart(fd_, path_) : 0;
  // Another program writes that part file: what arrived here takes a name
  // beside it rather than none.
  std::string aside;
  if (err == EBUSY) err = LinkAside(fd_, path_, &aside);
  if (unnamed_) {
    Unnamed::Default().Remove(fd_);
  } else if (regular_) {
    Landed::Default().AddLeftover(path_);
  }
  Error closed = CloseFd();
  if (err != 0) return Error::Errno("link", path_, err);
  return closed;
}

void WritableFile::Trim() {
  // Cutting the file at its own length frees the blocks past its end; a
  // failure only leaves them set aside. The length is the file's, bytes of
  // a write that failed halfway included.
  struct stat st;
  if (reserved_ > 0 && fstat(fd_, &st) == 0 && st.st_size < reserved_) {
    (void)ftruncate(fd_, st.st_size);
  }
  reserved_ = 0;
}

Error WritableFile::CloseFd() {
  Trim();
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return Error::Errno("close", path_, errno);
  return Error();
}

Error WritableFile::CloseLanded(const std::string& final_path) {
  Error closed = CloseFd();
  if (closed.ok()) return closed;
  // A file system that reports a write-back error at the close (NFS, a
  // quota) may not hold the bytes: they are not a whole file.
  if (rename(final_path.c_str(), path_.c_str()) == 0) {
    Landed::Default().AddLeftover(path_);
  }
  return closed;
}

Error WritableFile::Land(const std::string& final_path) {
  if (fd_ < 0) return Error();
  if (unnamed_) return LandUnnamed(final_path);
  Landed& landed = Landed::Default();
  if (!regular_) return Close();
  if (landed.HasPath(final_path)) {
    (void)Close();
    return TakenError(final_path);
  }
  // Renamed while its lock is held, so that another program that downloads
  // the name into this directory cannot take the part file between; closed
  // after, and named back should the close fail. Two downloads of one path
  // in this process never land at once (the batch lets one write it at a
  // time): no lock of ours is needed between the looks and the rename.
  // Every file of a run goes through here, in one directory whose lock the
  // kernel takes for each rename, so the common case, a name that is free,
  // costs the rename alone: no look at what is there.
  Trim();
  struct stat st;
  bool known = fstat(fd_, &st) == 0;
  int err = 0;
  if (renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, final_path.c_str(),
                RENAME_NOREPLACE) != 0) {
    err = errno;
    // A file is there (or the file system cannot tell): replaced, unless
    // it is one that this run landed.
    if (err == EEXIST || err == EINVAL) {
      if (landed.HasFile(final_path)) {
        (void)Close();
        return TakenError(final_path);
      }
      err = rename(path_.c_str(), final_path.c_str()) == 0 ? 0 : errno;
    }
  }
  if (err != 0) {
    (void)Close();
    return Error::Errno("rename", final_path, err);
  }
  (void)landed.TakeLeftover(path_);
  if (known) landed.Add(final_path, st);
  return CloseLanded(final_path);
}

Error WritableFile::LandUnnamed(const std::string& final_path) {
  Landed& landed = Landed::Default();
  // Taken by another download of the run: refused, the bytes kept under the
  // part name as a named part file would keep them.
  if (landed.HasPath(final_path)) {
    (void)Close();
    return TakenError(final_path);
  }
  // The file stays known to an interruption until it has a name: one that
  // comes meanwhile may give it the part name too, which the next download
  // of the name removes, but never leaves it with none.
  int err = LinkUnnamed(fd_, final_path);
  if (err == 0) {
    // A part file that an earlier attempt left: this whole file replaces it.
    if (landed.TakeLeftover(path_)) (void)RemoveIfUnheld(path_);
  } else if (err == EEXIST) {
    if (landed.HasFile(final_path)) {
      (void)Close();
      return TakenError(final_path);
    }
    // A file of an earlier run: replaced in one step, by way of the part
    // name, which Close keeps should the rename fail.
    err = LinkPart(fd_, path_);
    if (err == 0) {
      err = rename(path_.c_str(), final_path.c_str()) == 0 ? 0 : errno;
      if (err == 0) (void)landed.TakeLeftover(path_);
    } else if (err == EBUSY) {
      // Another program writes the part file: by way of a name of this
      // process's own instead.
      std::string aside;
      err = LinkAside(fd_, path_, &aside);
      if (err == 0 && rename(aside.c_str(), final_path.c_str()) != 0) {
        err = errno;
        (void)unlink(aside.c_str());
      }
    }
  }
  if (err != 0) {
    (void)Close();
    return Error::Errno("link", final_path, err);
  }
  Unnamed::Default().Remove(fd_);
  struct stat st;
  if (fstat(fd_, &st) == 0) landed.Add(final_path, st);
  return CloseLanded(final_path);
}

}  // namespace quernfeld
