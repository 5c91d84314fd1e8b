// Naming the files of downloads: the files this process has landed under
// their final names (so that a name is taken once a run), the part files
// that earlier runs left, and the files being written without a name, which
// an interruption must still name. The record behind WritableFile::Land;
// downloads ask it only through the three functions at the end.
// Thread-safe.
#ifndef QUERNFELD_UTIL_LANDING_H_
#define QUERNFELD_UTIL_LANDING_H_

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "util/error.h"
#include "util/no_destructor.h"

namespace quernfeld {

// The files this process has landed under their final names: by path,
// which answers without a system call, and by device and inode, for a name
// that reaches a landed file by another way (a file system that ignores
// case, a hard link).
class Landed {
 public:
  static Landed& Default() {
    static NoDestructor<Landed> landed;
    return *landed;
  }
  bool HasPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_.count(Hash(path)) > 0;
  }
  bool HasFile(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    std::lock_guard<std::mutex> lock(mu_);
    return files_.count(Identity(st)) > 0;
  }
  // `st` is the landed file's, taken after it got its name.
  void Add(const std::string& path, const struct stat& st) {
    std::lock_guard<std::mutex> lock(mu_);
    paths_.insert(Hash(path));
    files_.insert(Identity(st));
  }
  // Part files that a download that lands its file is to remove. A new
  // directory has none, and then asking costs no lock.
  void AddLeftover(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    if (leftovers_.insert(part).second)
      leftover_count_.fetch_add(1, std::memory_order_release);
  }
  bool TakeLeftover(const std::string& part) {
    if (leftover_count_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> lock(mu_);
    if (leftovers_.erase(part) == 0) return false;
    leftover_count_.fetch_sub(1, std::memory_order_release);
    return true;
  }

 private:
  // Hashes, not the texts: a list of 100,000 links held 14 MiB more with
  // every path kept. Two paths of one hash would refuse the second one's
  // download, once in 2^64 / n tries.
  static uint64_t Hash(std::string_view s) {
    return std::hash<std::string_view>()(s);
  }
  // A file's device and inode, and its length and when it was last written:
  // a file removed while the run goes on can leave its inode to another,
  // which would be written later, and most likely to another length; a new
  // name for it (a link) changes none of them.
  static uint64_t Identity(const struct stat& st) {
    uint64_t h = std::hash<uint64_t>()(st.st_dev);
    for (uint64_t v : {static_cast<uint64_t>(st.st_ino),
                       static_cast<uint64_t>(st.st_size),
                       static_cast<uint64_t>(st.st_mtim.tv_sec),
                       static_cast<uint64_t>(st.st_mtim.tv_nsec)}) {
      h = (h ^ std::hash<uint64_t>()(v)) * 0x100000001b3ULL;
    }
    return h;
  }

  std::mutex mu_;
  std::unordered_set<uint64_t> paths_;
  std::unordered_set<uint64_t> files_;
  std::unordered_set<std::string> leftovers_;
  std::atomic<size_t> leftover_count_{0};
};

// Files being written without a name, each with the part name it is to get
// should the process be interrupted. Keyed by descriptor: an entry leaves
// before its descriptor is closed, so no number is ever taken for another.
class Unnamed {
 public:
  static Unnamed& Default() {
    static NoDestructor<Unnamed> unnamed;
    return *unnamed;
  }
  // `part` lives as long as the entry: its file removes the entry before
  // it goes.
  void Add(int fd, const std::string* part) {
    std::lock_guard<std::mutex> lock(mu_);
    files_.emplace(fd, part);
  }
  void Remove(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    files_.erase(fd);
  }
  // Names every file still being written after its part file, and leaves
  // the lock held: the process is about to end, and no file may close
  // (its number taken again) under a name being given.
  void NameAllAndHold();

 private:
  std::mutex mu_;
  std::unordered_map<int, const std::string*> files_;
};

// Gives the unnamed file of `fd` the name `path`, which must be free.
// Returns 0 or the errno.
int LinkUnnamed(int fd, const std::string& path);

// Gives it the name `part`, in place of a part file of an earlier run. A
// part that already names this file (an interruption named it) is kept; one
// that another program is writing is not taken (EBUSY).
int LinkPart(int fd, const std::string& part);

// Gives it a name of this process's own beside its part name `part`, which
// another program holds: "TITLE.EXT.PID-N.part". Returns 0 or the errno,
// and the name in `*aside`.
int LinkAside(int fd, const std::string& part, std::string* aside);

// Removes the part file `path` unless a writer holds it (another program
// downloading the same name into this directory): its bytes are that
// writer's, not a leftover. True when it is gone.
bool RemoveIfUnheld(const std::string& path);

// Whether files can be written without a name and named at the end: the
// name is given through /proc where the kernel cannot do it from the
// descriptor, and a container may lack /proc.
bool CanNameUnnamed();

// "open PATH: another download of this run wrote that file".
Error TakenError(const std::string& path);

// Whether `path` names a file that a WritableFile of this process landed
// there: a later download of that name would replace a whole file of this
// run.
bool LandedHere(const std::string& path);

// Takes note of the part files in `dir` when a run begins, so that a
// download that lands its file there removes the one of its name: read
// once, so that a new directory costs no look for each name.
void NoteLeftoverParts(const std::string& dir);

// For an interrupted process, about to end: gives every file still being
// written without a name (WritableFile::Open's `unnamed`) its part name, so
// that it keeps what arrived. No file closes after it.
void NameUnfinishedFiles();

}  // namespace quernfeld

#endif  // QUERNFELD_UTIL_LANDING_H_
