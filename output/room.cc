#include "output/room.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "output/dirs.h"
#include "output/names.h"

namespace quernfeld::output {
namespace {

// Bodies announced at least this long are written under a working name
// from the start, where a person sees them grow; shorter ones without a
// name until their end. Making and renaming a name for each took the
// directory's lock twice a file: 10,000 files of 64 KiB took 0.70 s on 15
// CPUs instead of 0.52.
constexpr int64_t kNamedLength = 1 << 20;
// Working names to try before giving up: each is new with all but
// certainty, so a second try means another process had the same token.
constexpr int kTries = 16;

Error TakenError(const std::string& path) {
  return Error::Msg("open " + path +
                    ": another download of this run wrote that file");
}

// Whether files can be written without a name and named at the end: the
// name is given through /proc where the kernel cannot do it from the
// descriptor, and a container may lack /proc.
bool CanNameUnnamed() {
  static const bool can = access("/proc/self/fd", X_OK) == 0;
  return can;
}

// Gives the unnamed file of `fd` the name `path`, which must be free.
// Returns 0 or the errno (EEXIST when something has the name).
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

uint64_t Hash(std::string_view s) { return std::hash<std::string_view>()(s); }

// A file's device and inode, and its length and when it was last written:
// a file removed while the run goes on can leave its inode to another,
// which would be written later, and most likely to another length; a new
// name for it (a link) changes none of them.
uint64_t Identity(const struct stat& st) {
  uint64_t h = std::hash<uint64_t>()(st.st_dev);
  for (uint64_t v : {static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size),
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

Claim::Claim(Room* room, std::string final_path)
    : room_(room), final_(std::move(final_path)) {}

Claim::~Claim() {
  (void)Rollback();
  room_->Unlist(this);
  room_->writing_.Unlock(final_);
}

Error Claim::Create(int64_t length) {
  // On the list before the file exists, so that an interruption that
  // comes meanwhile finds it, and waits for it, or finds no file. After
  // Room::Interrupt both locks are held for good, and the download parks
  // here until the process ends.
  room_->List(this);
  std::lock_guard<std::mutex> lock(mu_);
  const std::string dir = DirName(final_);
  bool made_dirs = false;
  if (length >= 0 && length < kNamedLength && CanNameUnnamed()) {
    int err = file_.CreateUnnamed(dir);
    // The directories are looked at only when the open says they may be
    // missing: a stat of them for every file showed with thousands of files.
    if (err == ENOENT || err == ENOTDIR) {
      if (Error made = MakeDirs(dir); !made.ok()) return made;
      made_dirs = true;
      err = file_.CreateUnnamed(dir);
    }
    if (err == 0) {
      unnamed_ = true;
      // Its errors name the part name, where what arrived will be.
      file_.set_path(PartPath(final_));
      return Error();
    }
    // File systems without unnamed files (EOPNOTSUPP), and older kernels
    // (EISDIR), get a working name from the start.
    if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL)
      return Error::Errno("open", dir, err);
  }
  if (ClaimPart()) return file_.Reserve(length);
  std::string working;
  int err = EEXIST;
  for (int i = 0; i < kTries && err == EEXIST; ++i) {
    working = WorkingPath(final_, room_->NextToken());
    err = file_.CreateNamed(working);
    if ((err == ENOENT || err == ENOTDIR) && !made_dirs) {
      if (Error made = MakeDirs(dir); !made.ok()) return made;
      made_dirs = true;
      err = file_.CreateNamed(working);
    }
  }
  if (err != 0) return Error::Errno("open", working, err);
  name_ = working;
  file_.set_path(PartPath(final_));
  return file_.Reserve(length);
}

bool Claim::ClaimPart() {
  const std::string part = PartPath(final_);
  if (!room_->HasLeftover(part)) return false;
  // Taken by a rename onto a name of its own, which only one process can
  // win; then it is a file nothing else writes (part names are never
  // written) and the space it holds goes to this download, which a nearly
  // full disk may need.
  std::string working = WorkingPath(final_, room_->NextToken());
  if (renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, working.c_str(),
                RENAME_NOREPLACE) != 0)
    return false;
  // Without following a link, without waiting for a FIFO; only a regular
  // file with no other name is written.
  int fd = ::open(working.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st, there;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_nlink == 1 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      lstat(working.c_str(), &there) == 0 && SameFile(st, there)) {
    (void)room_->TakeLeftover(part);
    file_.Adopt(fd, PartPath(final_));
    name_ = std::move(working);
    stale_ = true;
    return true;
  }
  if (fd >= 0) close(fd);
  // Not one to write into: back where it was, and the download makes a
  // file of its own. A part file that came meanwhile is where the planted
  // name would have gone anyway; the name that held it here goes, so that
  // nothing else ever finds it under a working name.
  if (renameat2(AT_FDCWD, working.c_str(), AT_FDCWD, part.c_str(),
                RENAME_NOREPLACE) != 0)
    (void)unlink(working.c_str());
  return false;
}

Error Claim::Write(std::string_view data) {
  // Under the file's lock, which nobody else takes while the body comes (it
  // costs an uncontended lock a piece), so that an interruption can cut the
  // space set aside without a write landing past the cut. Parks for good
  // once Room::Interrupt holds it.
  std::lock_guard<std::mutex> lock(mu_);
  // A part file taken from an earlier run keeps its bytes until the first
  // new ones come: a download that gets none gives them back.
  if (stale_) {
    stale_ = false;
    if (Error err = file_.Restart(); !err.ok()) return err;
  }
  return file_.Write(data);
}

int Claim::LinkWorking() {
  // Locked before it has a name, as a named one is: a run that starts
  // meanwhile must not take it for a killed process's.
  if (flock(file_.fd(), LOCK_EX | LOCK_NB) != 0) return errno;
  for (int i = 0; i < kTries; ++i) {
    std::string working = WorkingPath(final_, room_->NextToken());
    int err = LinkUnnamed(file_.fd(), working);
    if (err == EEXIST) continue;
    if (err == 0) {
      unnamed_ = false;
      name_ = std::move(working);
    }
    return err;
  }
  return EEXIST;
}

Error Claim::NamePart() {
  const std::string part = PartPath(final_);
  // Nothing arrived: what an earlier run left under the part name is worth
  // more than an empty file, which takes the name only where there is none.
  if (file_.written() == 0) {
    // (A part file taken from an earlier run, not yet written, goes back
    // with its bytes.)
    if (unnamed_) {
      int err = LinkUnnamed(file_.fd(), part);
      if (err == 0) {
        unnamed_ = false;
        name_ = part;
        room_->AddLeftover(part);
      }
      return Error();
    }
    if (renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, part.c_str(),
                  RENAME_NOREPLACE) == 0) {
      name_ = part;
      room_->AddLeftover(part);
    } else if (unlink(name_.c_str()) == 0) {
      // Its own name, which nothing else renames while the lock is held.
      name_.clear();
    }
    return Error();
  }
  if (unnamed_) {
    int err = LinkUnnamed(file_.fd(), part);
    if (err == 0) {
      unnamed_ = false;
      name_ = part;
      room_->AddLeftover(part);
      return Error();
    }
    // Something has the part name: replaced in one step, by way of a name
    // of the file's own.
    if (err == EEXIST) err = LinkWorking();
    if (err != 0) return Error::Errno("link", part, err);
  }
  if (rename(name_.c_str(), part.c_str()) != 0) {
    // A directory in the way: the bytes stay where they are, and the entry
    // says where.
    return Error::Msg(Error::Errno("rename", part, errno).text() +
                      "; what arrived is in " + name_);
  }
  name_ = part;
  room_->AddLeftover(part);
  return Error();
}

void Claim::Settle() {
  settled_ = true;
  (void)file_.Close();
}

Error Claim::Commit() {
  // Parks for good once Room::Interrupt holds it: the file keeps the name
  // that the interruption gave it.
  std::unique_lock<std::mutex> lock(mu_);
  if (settled_ || !file_.open()) return Error();
  // Another download of this process holds no name this one holds, so
  // nothing of this run can take the final name between the look and the
  // rename.
  if (room_->HasPath(final_)) {
    (void)NamePart();
    Settle();
    lock.unlock();
    room_->Unlist(this);
    return TakenError(final_);
  }
  // A part file taken from an earlier run holds none of this body's bytes
  // when the body is empty: cut, never landed with the old ones.
  if (stale_) {
    stale_ = false;
    if (Error err = file_.Restart(); !err.ok()) {
      Settle();
      lock.unlock();
      room_->Unlist(this);
      return err;
    }
  }
  file_.Trim();
  // Every file of a run goes through here, in one directory whose lock the
  // kernel takes for each link or rename, so the common case, a name that
  // is free, costs that one call: no look at what is there.
  int err = 0;
  if (unnamed_) {
    err = LinkUnnamed(file_.fd(), final_);
    if (err == 0) unnamed_ = false;
  } else if (renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD,
                       final_.c_str(), RENAME_NOREPLACE) != 0) {
    err = errno;
  }
  // A file is there (or the file system cannot tell): replaced, unless it
  // is one that this run landed. An unnamed file gets a working name
  // first, as only a rename replaces a name in one step.
  Error refused;
  if (err == EEXIST || err == EINVAL) {
    if (room_->HasFile(final_)) {
      refused = TakenError(final_);
    } else if (unnamed_ && (err = LinkWorking()) != 0) {
      refused = Error::Errno("link", final_, err);
    } else {
      err = rename(name_.c_str(), final_.c_str()) == 0 ? 0 : errno;
    }
  }
  if (refused.ok() && err != 0)
    refused = Error::Errno(unnamed_ ? "link" : "rename", final_, err);
  if (!refused.ok()) {
    (void)NamePart();
    Settle();
    lock.unlock();
    room_->Unlist(this);
    return refused;
  }
  name_ = final_;
  file_.set_path(final_);
  struct stat st;
  bool known = fstat(file_.fd(), &st) == 0;
  settled_ = true;
  Error closed = file_.Close();
  if (!closed.ok()) {
    // A file system that reports a write-back error at the close (NFS, a
    // quota) may not hold the bytes: they are not a whole file.
    if (known) MoveBack(st);
  } else {
    if (known) room_->AddLanded(final_, st);
    room_->landed_.fetch_add(1);
    // A part file that an earlier run or download left: this whole file
    // replaces it. Nothing writes under a part name, so the one there is
    // a prefix that this file supersedes, whoever put it there.
    const std::string part = PartPath(final_);
    if (room_->TakeLeftover(part)) (void)unlink(part.c_str());
  }
  lock.unlock();
  room_->Unlist(this);
  return closed;
}

void Claim::MoveBack(const struct stat& mine) {
  // Taken off the final name by a rename onto a name of its own, which
  // only one process can win, and looked at there: another process may
  // have landed its whole file there meanwhile, which goes back.
  std::string taken;
  for (int i = 0; i < kTries; ++i) {
    taken = WorkingPath(final_, room_->NextToken());
    if (renameat2(AT_FDCWD, final_.c_str(), AT_FDCWD, taken.c_str(),
                  RENAME_NOREPLACE) == 0)
      break;
    if (errno != EEXIST) return;
    taken.clear();
  }
  if (taken.empty()) return;
  struct stat there;
  if (lstat(taken.c_str(), &there) == 0 && SameFile(mine, there)) {
    const std::string part = PartPath(final_);
    if (rename(taken.c_str(), part.c_str()) == 0) room_->AddLeftover(part);
    return;
  }
  // Another's whole file, put back unless a later whole one took the name.
  if (renameat2(AT_FDCWD, taken.c_str(), AT_FDCWD, final_.c_str(),
                RENAME_NOREPLACE) != 0)
    (void)unlink(taken.c_str());
}

Error Claim::Rollback() {
  // Parks for good once Room::Interrupt holds it, as Commit does.
  std::unique_lock<std::mutex> lock(mu_);
  if (settled_ || !file_.open()) return Error();
  Error named = NamePart();
  Settle();
  lock.unlock();
  room_->Unlist(this);
  return named;
}

Room::Room(std::string dir) : dir_(std::move(dir)), seq_(RandomStart()) {}

task::Async<Error> Room::Take(std::string final_path,
                              task::Executor* executor,
                              std::unique_ptr<Claim>* claim) {
  co_await writing_.Lock(final_path, executor);
  if (HasPath(final_path)) {
    writing_.Unlock(final_path);
    co_return TakenError(final_path);
  }
  *claim = std::make_unique<Claim>(this, std::move(final_path));
  co_return Error();
}

void Room::List(Claim* claim) {
  std::lock_guard<std::mutex> lock(open_mu_);
  if (claim->listed_) return;
  open_.insert(claim);
  claim->listed_ = true;
}

void Room::Unlist(Claim* claim) {
  // Only the claim's own download lists and unlists it, so the flag needs
  // no lock, and the common second call (from the destructor) takes none.
  if (!claim->listed_) return;
  std::lock_guard<std::mutex> lock(open_mu_);
  open_.erase(claim);
  claim->listed_ = false;
}

void Room::Interrupt() {
  // Both held for good: the process is about to end, and no file may close
  // (its descriptor's number taken again) or change its name after this.
  open_mu_.lock();
  for (Claim* claim : open_) {
    claim->mu_.lock();
    if (!claim->settled_ && claim->file_.open()) {
      // The space set aside past the bytes would stay with the part file,
      // and a nearly full disk would have no room for the next run's.
      claim->file_.Trim();
      (void)claim->NamePart();
    }
  }
}

bool Room::HasPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(record_mu_);
  return paths_.count(Hash(path)) > 0;
}

bool Room::HasFile(const std::string& path) {
  // A symlink at the name is a name of its own, which the download
  // replaces; a hard link is the landed file.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  std::lock_guard<std::mutex> lock(record_mu_);
  return files_.count(Identity(st)) > 0;
}

void Room::AddLanded(const std::string& path, const struct stat& st) {
  std::lock_guard<std::mutex> lock(record_mu_);
  // Hashes, not the texts: a list of 100,000 links held 14 MiB more with
  // every path kept. Two paths of one hash would refuse the second one's
  // download, once in 2^64 / n tries.
  paths_.insert(Hash(path));
  files_.insert(Identity(st));
}

void Room::AddLeftover(const std::string& part) {
  std::lock_guard<std::mutex> lock(record_mu_);
  if (leftovers_.insert(part).second)
    leftover_count_.fetch_add(1, std::memory_order_release);
}

bool Room::HasLeftover(const std::string& part) {
  if (leftover_count_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(record_mu_);
  return leftovers_.count(part) > 0;
}

bool Room::TakeLeftover(const std::string& part) {
  if (leftover_count_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(record_mu_);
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
  struct stat mine, there;
  // Locked: its writer is alive, the file is its own. Unlocked, and still
  // under that name: its writer is gone, for a writer renames its file only
  // while it holds the lock, and so does every run that adopts one.
  // A working file of the program never has a second name: one that has
  // is someone else's, never moved.
  if (fstat(fd, &mine) == 0 && S_ISREG(mine.st_mode) && mine.st_nlink == 1 &&
      flock(fd, LOCK_EX | LOCK_NB) == 0 && lstat(name.c_str(), &there) == 0 &&
      SameFile(mine, there)) {
    // An empty one may also be a writer's that has not locked it yet
    // (WritableFile::CreateNamed), which then makes another: it holds
    // nothing, and never replaces a part file that holds something.
    if (there.st_size == 0) {
      (void)unlink(name.c_str());
    } else {
      const std::string part = PartPath(dir_ + "/" + final_name);
      if (rename(name.c_str(), part.c_str()) == 0) AddLeftover(part);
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
