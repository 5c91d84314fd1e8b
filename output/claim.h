// One download's hold on a final name of the output directory: the file it
// makes, writes, and then commits or rolls back, each name change in one
// step. What holds across processes is said in output/room.h, which makes
// claims. A Claim belongs to one download; Room::Interrupt may take its
// lock from another thread.
#ifndef QUERNFELD_OUTPUT_CLAIM_H_
#define QUERNFELD_OUTPUT_CLAIM_H_

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "output/file.h"
#include "util/error.h"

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
  // name, taken and cut to nothing, when there is one (its space is then
  // this download's), else a new file.
  Error Create(int64_t length);
  // Writes all of `data` to the file, or fails.
  Error Write(std::string_view data);
  // The body is whole: the file takes the final name, replacing what is
  // there in one step, and the part file that an earlier run (or download)
  // left goes. Refused, the file rolled back, when the name holds a file
  // that this run landed, or when the rename fails. A close that fails
  // after the rename (a write-back error of NFS, a quota) moves the file
  // back to the part name and fails.
  Error Commit();
  // The body is not whole: the file takes the part name, replacing what is
  // there, and keeps what arrived; an empty one replaces nothing. A failure
  // (a directory at the part name) leaves it under the name it had, which
  // the error names. Does nothing once the file is committed or rolled
  // back.
  Error Rollback();

  const std::string& path() const { return final_; }

 private:
  friend class Room;
  // Gives the file the part name. Called with mu_ held.
  Error NamePart();
  // Takes the part file that an earlier run (or download) left, by
  // renaming it onto a working name, to be written again from its start
  // once the first bytes come; false when there is none that can be.
  // Called with mu_ held.
  bool ClaimPart();
  // Gives an unnamed file a working name, locked first. Called with mu_
  // held; returns 0 or the errno.
  int LinkWorking();
  // Records that the file has the part name `part`.
  void TookPart(const std::string& part);
  // Gives the file the part name, closes it, settled, lets go of `lock`
  // (mu_) and takes the claim off the room's list; the naming's error.
  Error RollBackLocked(std::unique_lock<std::mutex>* lock);
  // After a close that failed once the file had its final name: gives it
  // the part name instead, `mine` its stat, when the final name still
  // leads to it.
  void MoveBack(const struct stat& mine);

  Room* room_;
  const std::string final_;
  WritableFile file_;
  bool unnamed_ = false;  // the file has no name yet
  bool stale_ = false;    // a part file taken, its old bytes not yet cut
  std::string name_;      // else the name it has
  // Held across every change of the file's name, and by an interrupted
  // process for good: the file then keeps the name it has.
  std::mutex mu_;
  bool settled_ = false;  // committed or rolled back
  bool listed_ = false;   // on the room's list of open files
};

}  // namespace quernfeld::output

#endif  // QUERNFELD_OUTPUT_CLAIM_H_
