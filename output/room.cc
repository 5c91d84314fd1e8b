#include "output/room.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <utility>

#include "output/link.h"
#include "output/names.h"

namespace quernfeld::output {
namespace {

uint64_t Hash(std::string_view s) { return std::hash<std::string_view>()(s); }

// A file's device and inode, and its length and when it was last written:
// a file removed while the run goes on can leave its inode to another,
// which would be written later, and most likely to another length; a new
// name for it (a link) changes none of them.
uint64_t Identity(const struct stat& st) {
  uint64_t h = std::hash<uint64_t>()(st.st_dev);
  for (uint64_t v :
       {static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
        static_cast<uint64_t>(st.st_mtim.tv_sec),
        static_cast<uint64_t>(st.st_mtim.tv_nsec)}) {
    h = (h ^ std::hash<uint64_t>()(v)) * 0x100000001b3ULL;
  }
  return h;
}

uint64_t RandomStart() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) {
    seed = static_cast<uint64_t>(getpid()) * 0x9e3779b97f4a7c15ULL ^
           static_cast<uint64_t>(time(nullptr));
  }
  return seed;
}

}  // namespace

Room::Room(std::string dir) : dir_(std::move(dir)), seq_(RandomStart()) {}

task::Async<Error> Room::Take(std::string final_path, task::Executor* executor,
                              std::unique_ptr<Claim>* claim) {
  // Landed is for good: a copy of a download that landed is refused
  // without queueing for the name behind the other copies, each holding
  // its whole download while it waits for its turn.
  if (HasPath(final_path)) co_return TakenError(final_path);
  co_await writing_.Lock(final_path, executor);
  if (HasPath(final_path)) {
    writing_.Unlock(final_path);
    co_return TakenError(final_path);
  }
  *claim = std::make_unique<Claim>(this, std::move(final_path));
  co_return Error();
}

void Room::List(Claim* claim) {
  MutexLock lock(&open_mu_);
  open_.insert(claim);
}

void Room::Unlist(Claim* claim) {
  MutexLock lock(&open_mu_);
  open_.erase(claim);
}

void Room::ReleaseName(const std::string& final_path) {
  writing_.Unlock(final_path);
}

// Not checked: the locks stay held past the return, for good or until
// Resume, and those of the claims are as many as the list holds, which the
// analysis cannot follow beyond one scope. What is done under them is
// checked, in Claim::Hold.
void Room::Interrupt() NO_THREAD_SAFETY_ANALYSIS {
  // Both held for good: the process is about to end, and no file may close
  // (its descriptor's number taken again) or change its name after this.
  open_mu_.Lock();
  for (Claim* claim : open_) claim->Hold();
}

// Not checked: it lets go of the locks that Interrupt took and kept.
void Room::Resume() NO_THREAD_SAFETY_ANALYSIS {
  for (Claim* claim : open_) claim->LetGo();
  open_mu_.Unlock();
}

bool Room::HasPath(const std::string& path) {
  MutexLock lock(&record_mu_);
  return paths_.count(Hash(path)) > 0;
}

bool Room::HasFile(const std::string& path) {
  // A symlink at the name is a name of its own, which the download
  // replaces; a hard link is the landed file.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  MutexLock lock(&record_mu_);
  return files_.count(Identity(st)) > 0;
}

void Room::Landed(const std::string& path, const struct stat* st) {
  if (st != nullptr) {
    MutexLock lock(&record_mu_);
    // Hashes, not the texts: a long list held megabytes more with every
    // path kept. Two paths of one hash would refuse the second one's
    // download, once in 2^64 / n tries.
    paths_.insert(Hash(path));
    files_.insert(Identity(*st));
  }
  landed_.fetch_add(1);
}

void Room::AddLeftover(const std::string& part) {
  MutexLock lock(&record_mu_);
  if (leftovers_.insert(part).second)
    leftover_count_.fetch_add(1, std::memory_order_release);
}

bool Room::HasLeftover(const std::string& part) {
  if (leftover_count_.load(std::memory_order_acquire) == 0) return false;
  MutexLock lock(&record_mu_);
  return leftovers_.count(part) > 0;
}

bool Room::TakeLeftover(const std::string& part) {
  if (leftover_count_.load(std::memory_order_acquire) == 0) return false;
  MutexLock lock(&record_mu_);
  if (leftovers_.erase(part) == 0) return false;
  leftover_count_.fetch_sub(1, std::memory_order_release);
  return true;
}

void Room::AdoptWorking(const std::string& name,
                        const std::string& final_name) {
  // Opened for reading, without following a link and without waiting for
  // a FIFO's writer; only a regular file is anyone's download.
  int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  // Unlocked, and still under that name: its writer is gone, for a writer
  // renames its file only while it holds the lock, and so does every run
  // that adopts one. A working file of the program never has a second
  // name: one that has is someone else's, never moved.
  struct stat st;
  if (LockIfSole(fd, name, &st)) {
    // An empty one may also be a writer's that has not locked it yet
    // (WritableFile::CreateNamed), which then makes another: it holds
    // nothing, and never replaces a part file that holds something.
    if (st.st_size == 0) {
      (void)unlink(name.c_str());
    } else {
      // Never over a file that has the part name: it may be a person's
      // own, or an earlier run's, which may hold more. The working file
      // then stays, for a run after the part file goes.
      const std::string part = PartPath(dir_ + "/" + final_name);
      if (renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, part.c_str(),
                    RENAME_NOREPLACE) == 0)
        AddLeftover(part);
    }
  }
  close(fd);
}

void Room::NoteLeftovers() {
  DIR* d = opendir(dir_.c_str());
  if (d == nullptr) return;
  std::string final_name;
  while (struct dirent* entry = readdir(d)) {
    std::string_view name(entry->d_name);
    if (name.size() <= kPartSuffix.size() ||
        name.substr(name.size() - kPartSuffix.size()) != kPartSuffix)
      continue;
    std::string path = dir_ + "/" + std::string(name);
    if (IsWorkingName(name, &final_name)) {
      AdoptWorking(path, final_name);
    } else {
      AddLeftover(path);
    }
  }
  closedir(d);
}

}  // namespace quernfeld::output
