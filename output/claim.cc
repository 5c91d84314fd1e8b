#include "output/claim.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "output/dirs.h"
#include "output/link.h"
#include "output/names.h"

namespace quernfeld::output {
namespace {

// Bodies announced at least this long are written under a working name
// from the start, where a person sees them grow; shorter ones without a
// name until their end. Making and renaming a name for each took the
// directory's lock twice a file, which made a list of small files
// markedly slower.
constexpr int64_t kNamedLength = 1 << 20;
// Working names to try before giving up: each is new with all but
// certainty, so a second try means another process had the same token.
constexpr int kTries = 16;

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Error TakenError(const std::string& path) {
  return Error::Msg("open " + path +
                    ": another download of this run wrote that file");
}

Claim::Claim(RoomInterface* room, std::string final_path)
    : room_(room), final_(std::move(final_path)) {}

Claim::~Claim() {
  (void)Rollback();
  Unlist();
  room_->ReleaseName(final_);
}

void Claim::Become(State next, std::string name) {
  state_ = next;
  name_ = std::move(name);
  if (next == State::kPart) room_->AddLeftover(name_);
}

void Claim::List() {
  if (listed_) return;
  room_->List(this);
  listed_ = true;
}

void Claim::Unlist() {
  // The common second call (from the destructor) costs the room nothing.
  if (!listed_) return;
  room_->Unlist(this);
  listed_ = false;
}

Error Claim::Create(int64_t length) {
  // "." or ".." (an empty title, or a dot, without an extension) names the
  // directory or its parent, never a file: refused as a file that cannot
  // be created is, with the system's word for that name, before a body
  // goes into a file that could never land.
  if (std::string_view base = BaseName(final_); base == "." || base == "..") {
    if (Error made = MakeDirs(DirName(final_)); !made.ok()) return made;
    int fd =
        ::open(final_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    int err = fd < 0 ? errno : EISDIR;
    if (fd >= 0) close(fd);
    return Error::Errno("open", final_, err);
  }
  // On the list before the file exists, so that an interruption that
  // comes meanwhile finds it, and waits for it, or finds no file. After
  // an interruption both locks are held for good, and the download parks
  // here until the process ends.
  List();
  MutexLock lock(&mu_);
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
      Become(State::kUnnamed);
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
  Become(State::kWorking, std::move(working));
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
  int fd =
      ::open(working.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 && LockIfSole(fd, working)) {
    (void)room_->TakeLeftover(part);
    file_.Adopt(fd, PartPath(final_));
    Become(State::kTaken, std::move(working));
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
  // once an interruption holds it.
  MutexLock lock(&mu_);
  if (Error err = CutTaken(); !err.ok()) return err;
  return file_.Write(data);
}

Error Claim::CutTaken() {
  // A part file taken from an earlier run keeps its bytes until the first
  // new ones come: a download that gets none gives them back. A whole body
  // that is empty lands empty, never with the old ones.
  if (state_ != State::kTaken) return Error();
  if (Error err = file_.Restart(); !err.ok()) return err;
  Become(State::kWorking, name_);
  return Error();
}

int Claim::LinkWorking() {
  // Locked before it has a name, as a named one is: a run that starts
  // meanwhile must not take it for a killed process's.
  if (flock(file_.fd(), LOCK_EX | LOCK_NB) != 0) return errno;
  for (int i = 0; i < kTries; ++i) {
    std::string working = WorkingPath(final_, room_->NextToken());
    int err = LinkUnnamed(file_.fd(), working);
    if (err == EEXIST) continue;
    if (err == 0) Become(State::kWorking, std::move(working));
    return err;
  }
  return EEXIST;
}

Error Claim::NamePart() {
  // Already where it stays: an interruption named it, or nothing is left.
  if (state_ == State::kPart || state_ == State::kDropped) return Error();
  const std::string part = PartPath(final_);
  // Nothing arrived: what an earlier run left under the part name is worth
  // more than an empty file, which takes the name only where there is none.
  // (A part file taken from an earlier run, not yet written, goes back with
  // its bytes.)
  const bool empty = file_.written() == 0;
  if (state_ == State::kUnnamed) {
    int err = LinkUnnamed(file_.fd(), part);
    if (err == 0) {
      Become(State::kPart, part);
      return Error();
    }
    if (empty) return Error();
    // Something has the part name: replaced in one step, by way of a name
    // of the file's own.
    if (err == EEXIST) err = LinkWorking();
    if (err != 0) return Error::Errno("link", part, err);
  } else if (empty) {
    if (renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, part.c_str(),
                  RENAME_NOREPLACE) == 0) {
      Become(State::kPart, part);
    } else if (unlink(name_.c_str()) == 0) {
      // Its own name, which nothing else renames while the lock is held.
      Become(State::kDropped);
    }
    return Error();
  }
  if (rename(name_.c_str(), part.c_str()) != 0) {
    // A directory in the way: the bytes stay where they are, and the entry
    // says where.
    return Error::Msg(Error::Errno("rename", part, errno).text() +
                      "; what arrived is in " + name_);
  }
  Become(State::kPart, part);
  return Error();
}

Error Claim::RollBackLocked() {
  Error named = NamePart();
  (void)file_.Close();
  Become(State::kNone);
  return named;
}

void Claim::Hold() {
  mu_.Lock();
  if (state_ == State::kNone) return;
  // The space set aside past the bytes would stay with the part file, and
  // a nearly full disk would have no room for the next run's.
  file_.Trim();
  (void)NamePart();
}

void Claim::LetGo() { mu_.Unlock(); }

Error Claim::Commit(const std::function<void()>& landed) {
  Error committed;
  {
    // Parks for good once an interruption holds it: the file keeps the
    // name that the interruption gave it.
    MutexLock lock(&mu_);
    if (state_ == State::kNone) return Error();
    committed = CommitLocked(landed);
  }
  // Off the list only with the file's lock let go, which is taken after
  // the list's (room.h).
  Unlist();
  return committed;
}

Error Claim::CommitLocked(const std::function<void()>& landed) {
  // Another download of this process holds no name this one holds, so
  // nothing of this run can take the final name between the look and the
  // rename.
  if (room_->HasPath(final_)) {
    (void)RollBackLocked();
    return TakenError(final_);
  }
  if (Error err = CutTaken(); !err.ok()) {
    (void)RollBackLocked();
    return err;
  }
  file_.Trim();
  // Every file of a run goes through here, in one directory whose lock the
  // kernel takes for each link or rename, so the common case, a name that
  // is free, costs that one call: no look at what is there.
  int err = 0;
  if (state_ == State::kUnnamed) {
    err = LinkUnnamed(file_.fd(), final_);
  } else if (renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, final_.c_str(),
                       RENAME_NOREPLACE) != 0) {
    err = errno;
  }
  // A file is there (or the file system cannot tell): replaced, unless it
  // is one that this run landed. An unnamed file gets a working name
  // first, as only a rename replaces a name in one step.
  Error refused;
  if (err == EEXIST || err == EINVAL) {
    if (room_->HasFile(final_)) {
      refused = TakenError(final_);
    } else if (state_ == State::kUnnamed && (err = LinkWorking()) != 0) {
      refused = Error::Errno("link", final_, err);
    } else {
      err = rename(name_.c_str(), final_.c_str()) == 0 ? 0 : errno;
    }
  }
  if (refused.ok() && err != 0)
    refused = Error::Errno(state_ == State::kUnnamed ? "link" : "rename",
                           final_, err);
  if (!refused.ok()) {
    (void)RollBackLocked();
    return refused;
  }
  file_.set_path(final_);
  struct stat st;
  bool known = fstat(file_.fd(), &st) == 0;
  Error closed = file_.Close();
  Become(State::kNone);
  if (!closed.ok()) {
    // A file system that reports a write-back error at the close (NFS, a
    // quota) may not hold the bytes: they are not a whole file.
    if (known) MoveBack(st);
  } else {
    if (landed) landed();
    room_->Landed(final_, known ? &st : nullptr);
    // A part file that an earlier run or download left: this whole file
    // replaces it. Nothing writes under a part name, so the one there is
    // a prefix that this file supersedes, whoever put it there.
    const std::string part = PartPath(final_);
    if (room_->TakeLeftover(part)) (void)unlink(part.c_str());
  }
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
  Error named;
  {
    // Parks for good once an interruption holds it, as Commit does.
    MutexLock lock(&mu_);
    if (state_ == State::kNone) return Error();
    named = RollBackLocked();
  }
  Unlist();
  return named;
}

}  // namespace quernfeld::output
