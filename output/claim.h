// One download's hold on a final name of the output directory: the file it
// makes, writes, and then commits or rolls back, each name change in one
// step. What holds across processes is said in output/room.h, which makes
// claims. A Claim belongs to one download; Room::Interrupt may take its
// lock from another thread.
#ifndef QUERNFELD_OUTPUT_CLAIM_H_
#define QUERNFELD_OUTPUT_CLAIM_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "output/file.h"
#include "util/error.h"
#include "util/mutex.h"

namespace quernfeld::output {

class Room;

// A download's hold on one final name, from Room::Take until it is
// destroyed: no other download of this process writes that name
// meanwhile.
class Claim {
 public:
  // Made only by Room::Take.
  Claim(Room* room, std::string final_path);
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
  // back to the part name and fails.
  Error Commit() EXCLUDES(mu_);
  // The body is not whole: the file takes the part name, replacing what is
  // there, and keeps what arrived; an empty one replaces nothing. A failure
  // (a directory at the part name) leaves it under the name it had, which
  // the error names. Does nothing once the file is committed or rolled
  // back.
  Error Rollback() EXCLUDES(mu_);

  const std::string& path() const { return final_; }

 private:
  friend class Room;
  // Gives the file the part name.
  Error NamePart() REQUIRES(mu_);
  // Takes the part file that an earlier run (or download) left, by
  // renaming it onto a working name, to be written again from its start
  // once the first bytes come; false when there is none that can be.
  bool ClaimPart() REQUIRES(mu_);
  // Gives an unnamed file a working name, locked first; returns 0 or the
  // errno.
  int LinkWorking() REQUIRES(mu_);
  // Records that the file has the part name `part`.
  void TookPart(const std::string& part) REQUIRES(mu_);
  // Gives the file the part name, closes it, settled; the naming's error.
  // The caller then lets go of mu_ and takes the claim off the room's list.
  Error RollBackLocked() REQUIRES(mu_);
  // Commit once the file is known to be open and not settled: settles it,
  // landed or rolled back. The caller then lets go of mu_ and takes the
  // claim off the room's list.
  Error CommitLocked() REQUIRES(mu_);
  // After a close that failed once the file had its final name: gives it
  // the part name instead, `mine` its stat, when the final name still
  // leads to it.
  void MoveBack(const struct stat& mine) REQUIRES(mu_);
  // For Room::Interrupt: gives an open file that is not settled its part
  // name, with no space set aside past its bytes.
  void Interrupted() REQUIRES(mu_);

  Room* room_;
  const std::string final_;
  // Held across every change of the file's name, and by an interrupted
  // process for good: the file then keeps the name it has. Its place among
  // the room's locks is said in room.h.
  Mutex mu_;
  WritableFile file_ GUARDED_BY(mu_);
  bool unnamed_ GUARDED_BY(mu_) = false;  // the file has no name yet
  std::string name_ GUARDED_BY(mu_);      // else the name it has
  // A part file taken, its old bytes not yet cut.
  bool stale_ GUARDED_BY(mu_) = false;
  bool settled_ GUARDED_BY(mu_) = false;  // committed or rolled back
  // On the room's list of open files. Only the claim's own download lists
  // and unlists it, so it needs no lock of its own.
  bool listed_ = false;
};

}  // namespace quernfeld::output

#endif  // QUERNFELD_OUTPUT_CLAIM_H_
