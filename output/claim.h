// One download's hold on a final name of the output directory: the file it
// makes, writes, and then commits or rolls back, each name change in one
// step. What holds across processes is said in output/room.h, whose Room
// makes claims and is what a claim knows of as a RoomInterface. A Claim
// belongs to one download; an interruption may hold its lock from another
// thread (Hold).
#ifndef QUERNFELD_OUTPUT_CLAIM_H_
#define QUERNFELD_OUTPUT_CLAIM_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "output/file.h"
#include "util/error.h"
#include "util/mutex.h"

namespace quernfeld::output {

class Claim;

// What a claim needs of the room that made it: tokens for working names,
// the list of open files that an interruption goes through, the turn of
// the next download of a name, and the record of the run. A claim calls
// the record and the tokens with its own lock held, the rest without.
// Thread-safe.
class RoomInterface {
 public:
  virtual ~RoomInterface() = default;

  // A working name's token, not given before in this process.
  virtual uint64_t NextToken() = 0;
  // Puts `claim` on the list of open files, or takes it off.
  virtual void List(Claim* claim) = 0;
  virtual void Unlist(Claim* claim) = 0;
  // The claim of `final_path` is gone: the next download of it goes on.
  virtual void ReleaseName(const std::string& final_path) = 0;

  // Whether a file of this run landed under `path`.
  virtual bool HasPath(const std::string& path) = 0;
  // Whether `path` leads to a file that this run landed, under whatever
  // name (a hard link, a file system that ignores case).
  virtual bool HasFile(const std::string& path) = 0;
  // A file landed under `path`; `st` is its stat, or null when none could
  // be had.
  virtual void Landed(const std::string& path, const struct stat* st) = 0;
  // Part files that a landing of their final name removes.
  virtual void AddLeftover(const std::string& part) = 0;
  virtual bool HasLeftover(const std::string& part) = 0;
  // Takes `part` off the record; false when it was not on it.
  virtual bool TakeLeftover(const std::string& part) = 0;
};

// "open PATH: another download of this run wrote that file".
Error TakenError(const std::string& path);

// A download's hold on one final name, from Room::Take until it is
// destroyed: no other download of this process writes that name
// meanwhile.
class Claim {
 public:
  // Made only by the room, once the name is this download's turn.
  Claim(RoomInterface* room, std::string final_path);
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  // Rolls back a file that was neither committed nor rolled back, and lets
  // the next download of the name go on.
  ~Claim();

  // Makes the file for a body of `length` bytes (-1 when unknown), with the
  // missing directories. A short one is made without a name, a longer one
  // under a working name, where a person sees it grow: the part file of the
  // name, taken, and cut to nothing once the first bytes come, when there
  // is one (its space is then this download's), else a new file.
  Error Create(int64_t length) EXCLUDES(mu_);
  // Writes all of `data` to the file, or fails.
  Error Write(std::string_view data) EXCLUDES(mu_);
  // The body is whole: the file takes the final name, replacing what is
  // there in one step, and the part file that an earlier run (or download)
  // left goes. Refused, the file rolled back, when the name holds a file
  // that this run landed, or when the rename fails. A close that fails
  // after the rename (a write-back error of NFS, a quota) moves the file
  // back to the part name and fails. `landed`, when given, runs as the
  // file lands, right before the room counts it: what a report must see
  // change together with that count.
  Error Commit(const std::function<void()>& landed = nullptr) EXCLUDES(mu_);
  // The body is not whole: the file takes the part name, replacing what is
  // there, and keeps what arrived; an empty one replaces nothing. A failure
  // (a directory at the part name) leaves it under the name it had, which
  // the error names. Does nothing once the file is committed or rolled
  // back.
  Error Rollback() EXCLUDES(mu_);

  // For an interrupted process about to end: takes the lock and keeps it,
  // and gives an open file that is not settled its part name, with no
  // space set aside past its bytes. A commit under way ends first. Every
  // call that then makes, writes, commits or rolls back the file parks,
  // until LetGo.
  void Hold() ACQUIRE(mu_);
  void LetGo() RELEASE(mu_);

  const std::string& path() const { return final_; }

  // Held across every change of the file's name, and by an interrupted
  // process for good: the file then keeps the name it has. Public only for
  // the room, which declares its place among the room's own locks
  // (room.h); only the claim takes it.
  Mutex mu_;

 private:
  // Where the file is. It goes from kUnnamed, kTaken or kWorking to the
  // final name (and kNone), or to the part name or none, where it stays
  // until it is closed: nothing is written under a part name.
  enum class State {
    // No file open: none made yet, none could be, or it was committed or
    // rolled back, and closed.
    kNone,
    kUnnamed,  // open without a name (O_TMPFILE)
    // Under the working name name_: a part file taken, which holds what an
    // earlier run (or download) wrote until the first new bytes come.
    kTaken,
    kWorking,  // under the working name name_
    kPart,     // under the part name, name_
    // Open without a name, its working name removed: nothing arrived, and
    // the part name was not free.
    kDropped,
  };
  // The one change of state: `name` is the file's name in kTaken, kWorking
  // and kPart, else empty. A file that takes the part name goes on the
  // room's record, whose landing of the final name removes it.
  void Become(State next, std::string name = {}) REQUIRES(mu_);

  // Puts the claim on the room's list of open files, or takes it off. Only
  // the claim's own download does, never with the claim's lock held, which
  // is taken after the list's (room.h); so listed_ needs no lock.
  void List() EXCLUDES(mu_);
  void Unlist() EXCLUDES(mu_);
  // Takes the part file that an earlier run (or download) left, by
  // renaming it onto a working name, to be written again from its start
  // once the first bytes come; false when there is none that can be.
  bool ClaimPart() REQUIRES(mu_);
  // A part file taken: cuts its old bytes, before the first new ones or an
  // empty landing.
  Error CutTaken() REQUIRES(mu_);
  // Gives an unnamed file a working name, locked first; returns 0 or the
  // errno.
  int LinkWorking() REQUIRES(mu_);
  // Gives the file the part name.
  Error NamePart() REQUIRES(mu_);
  // Gives the file the part name and closes it; the naming's error. The
  // caller then lets go of mu_ and takes the claim off the room's list.
  Error RollBackLocked() REQUIRES(mu_);
  // Commit once the file is known to be open and not settled: lands it or
  // rolls it back, and closes it. The caller then lets go of mu_ and takes
  // the claim off the room's list.
  Error CommitLocked(const std::function<void()>& landed) REQUIRES(mu_);
  // After a close that failed once the file had its final name: gives it
  // the part name instead, `mine` its stat, when the final name still
  // leads to it.
  void MoveBack(const struct stat& mine) REQUIRES(mu_);

  RoomInterface* const room_;
  const std::string final_;
  WritableFile file_ GUARDED_BY(mu_);
  State state_ GUARDED_BY(mu_) = State::kNone;
  std::string name_ GUARDED_BY(mu_);
  bool listed_ = false;
};

}  // namespace quernfeld::output

#endif  // QUERNFELD_OUTPUT_CLAIM_H_
