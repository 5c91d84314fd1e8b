// One output file being written: its descriptor, the disk space set aside
// for it, and its writes. It is made either without a name (O_TMPFILE) or
// under a new name that nothing else had (O_CREAT|O_EXCL), never by opening
// what is already there: what lies in the output directory may have been
// put there by anyone. Naming it at the end is the room's (output/room.h).
// Errors read "op path: description". Not thread-safe.
#ifndef QUERNFELD_OUTPUT_FILE_H_
#define QUERNFELD_OUTPUT_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quernfeld::output {

class WritableFile {
 public:
  WritableFile() = default;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;
  ~WritableFile();

  // Makes a regular file without a name in the directory `dir` (mode 0666
  // before the umask). Returns 0 or the errno; EOPNOTSUPP, EISDIR and
  // EINVAL say that the file system or kernel makes no such files.
  int CreateUnnamed(const std::string& dir);
  // Makes `path`, which must not exist, and locks it (flock), so that a
  // later run can tell it from one whose writer is gone. Returns 0 or the
  // errno: EEXIST when something has that name, a symlink included.
  int CreateNamed(const std::string& path);
  // Takes over `fd`, open for writing, which `path` names in errors.
  void Adopt(int fd, std::string path);

  // Sets disk space aside for a file that will be `length` bytes long,
  // when it is a regular file and `length` at least kMinReserve: never more
  // than kReserveStep past what was written, renewed as the writes go on,
  // so that a length that lies, or a process that is killed, holds no more
  // than one step. Fails with ENOSPC's "no space left on device" when the
  // disk has no room for the first step, before anything is written, so
  // that a full disk fails downloads at once instead of sharing itself out
  // among all of them. Other failures, and those of renewals, change
  // nothing but that no more space is asked for.
  Error Reserve(int64_t length);
  static constexpr int64_t kMinReserve = 1 << 20;
  static constexpr int64_t kReserveStep = 8 << 20;
  // Writes all of `data`, or fails.
  Error Write(std::string_view data);
  // Cuts the file to nothing, to be written again from its start, and sets
  // its space aside again as Reserve did (the cut gives that back too).
  Error Restart();
  // Gives back the space set aside past what was written.
  void Trim();
  // Trims and closes the file; a later Close does nothing.
  Error Close();

  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // What errors name: the file's path, or its directory's for an unnamed
  // one. The path under which the file is written changes only through
  // set_path, when the room renames it.
  const std::string& path() const { return path_; }
  void set_path(std::string path) { path_ = std::move(path); }
  int64_t written() const { return written_; }

 private:
  int fd_ = -1;
  std::string path_;
  // Sets space aside up to `end`, from where it ends now.
  int ReserveTo(int64_t end);

  bool regular_ = false;
  int64_t length_ = 0;    // the length space is set aside for, or 0
  int64_t written_ = 0;   // bytes written since the file was opened
  int64_t reserved_ = 0;  // where the space set aside ends
};

}  // namespace quernfeld::output

#endif  // QUERNFELD_OUTPUT_FILE_H_
