// The output directory of a run, and the one way a download's file gets
// there: a download takes a final name from the Room, makes its file, writes
// it, then commits it (the file takes the final name) or rolls it back (the
// file takes the part name, with what arrived). Nothing else in the program
// opens, links, renames or removes a file in the directory.
//
// What holds for any number of processes in one directory, any signal at
// any instant and any names that others put there:
// - A file is written only under a name that nothing else had when it was
//   made (O_CREAT|O_EXCL, a working name "FINAL.TOKEN.part"), or under none
//   (O_TMPFILE). No open for writing ever finds an existing file, so none
//   follows a symlink, blocks on a FIFO, or writes a file that another
//   name also links or another download writes.
// - A final name only ever changes by one rename (or link) of a file whose
//   whole body is written. A part name only ever changes by one rename (or
//   link) of a file that stopped being written. So each holds one
//   download's bytes: a whole stream, or a prefix of one.
// - A working name is held by its writer's lock (flock) while it is
//   written. A run that starts finds the working names whose writer is gone
//   (a killed process) and gives each its part name, only after taking the
//   lock and finding that the name still leads to the locked file.
// - Every name a download gives its file replaces the one before it, so the
//   directory never holds two names for one of the program's files.
//
// What holds only inside one process: one download of a final name at a
// time, in the order they asked, and the first whole file takes the name
// for the run; later ones are refused. Two processes that land one name
// each replace the other's whole file with their own.
//
// Thread-safe; a Claim belongs to one download.
#ifndef QUERNFELD_OUTPUT_ROOM_H_
#define QUERNFELD_OUTPUT_ROOM_H_

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "output/claim.h"
#include "task/keyed_lock.h"
#include "task/task.h"
#include "util/error.h"
#include "util/mutex.h"

namespace quernfeld::output {

class Room : public RoomInterface {
 public:
  explicit Room(std::string dir);
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // Reads the directory once when a run begins: takes note of the part
  // files, which a download that lands its final name removes, and gives
  // the working names whose writer is gone their part names. A new
  // directory costs nothing more per download.
  void NoteLeftovers();

  // co_await Take(path, executor, &claim): waits until no other download of
  // this process holds `final_path`, then fills in `*claim`. Fails with
  // "open PATH: another download of this run wrote that file" when a file
  // of this run has the name. A download that had to wait goes on on
  // `executor`.
  task::Async<Error> Take(std::string final_path, task::Executor* executor,
                          std::unique_ptr<Claim>* claim);

  // For an interrupted process about to end: gives every open file its
  // part name, so that it keeps what arrived, and keeps every file's
  // name from changing again (a commit under way ends first, and a file
  // that landed keeps its final name alone): holds every open claim
  // (Claim::Hold). Parks every download that then commits, rolls back or
  // makes a file, until Resume.
  void Interrupt();
  // Undoes Interrupt for a process that goes on after all, found to have
  // nothing left to interrupt: only when no file was open, so that no name
  // changed.
  void Resume();

  // Downloads whose file this room has landed.
  int64_t landed() const { return landed_.load(); }

 private:
  // What the claims ask of the room (claim.h). The record of the run keeps
  // final names landed by path (an answer without a system call) and by
  // file (a name that reaches a landed file another way: a file system
  // that ignores case, a hard link).

  // A working name's token: a random start, then one more each time, so
  // that two processes seldom try one name (O_EXCL would refuse it).
  uint64_t NextToken() override { return seq_.fetch_add(1); }
  void List(Claim* claim) override EXCLUDES(open_mu_, claim->mu_);
  void Unlist(Claim* claim) override EXCLUDES(open_mu_, claim->mu_);
  void ReleaseName(const std::string& final_path) override;
  bool HasPath(const std::string& path) override EXCLUDES(record_mu_);
  bool HasFile(const std::string& path) override EXCLUDES(record_mu_);
  void Landed(const std::string& path, const struct stat* st) override
      EXCLUDES(record_mu_);
  void AddLeftover(const std::string& part) override EXCLUDES(record_mu_);
  bool HasLeftover(const std::string& part) override EXCLUDES(record_mu_);
  bool TakeLeftover(const std::string& part) override EXCLUDES(record_mu_);
  // Gives a working name whose writer is gone its part name.
  void AdoptWorking(const std::string& name, const std::string& final_name);

  const std::string dir_;
  task::KeyedLock writing_;

  // The locks of the room and its claims, taken in this order where one
  // is held while the next is taken: open_mu_ (the list of open files),
  // then a Claim's mu_ (the name of its file), then record_mu_ (the record
  // of the run). Interrupt holds the list and then each claim on it; a
  // claim that names its file reads and adds to the record; and a claim
  // goes on or off the list only without its own lock held.
  Mutex open_mu_ ACQUIRED_BEFORE(Claim::mu_, record_mu_);
  std::unordered_set<Claim*> open_ GUARDED_BY(open_mu_);

  Mutex record_mu_ ACQUIRED_AFTER(open_mu_, Claim::mu_);
  std::unordered_set<uint64_t> paths_ GUARDED_BY(record_mu_);
  std::unordered_set<uint64_t> files_ GUARDED_BY(record_mu_);
  std::unordered_set<std::string> leftovers_ GUARDED_BY(record_mu_);
  // A new directory has no leftovers, and then asking costs no lock.
  std::atomic<size_t> leftover_count_{0};

  std::atomic<uint64_t> seq_;
  std::atomic<int64_t> landed_{0};
};

}  // namespace quernfeld::output

#endif  // QUERNFELD_OUTPUT_ROOM_H_
