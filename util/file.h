// Files: writing a descriptor whole, making directories, and an output file
// written by one download at a time under a name of its own, then renamed
// onto its final name once it is whole. Errors read "op path: description".
#ifndef QUERNFELD_UTIL_FILE_H_
#define QUERNFELD_UTIL_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quernfeld {


// Makes `dir` and its missing parents. An existing directory is no error; a
// plain file in the way is ("mkdir ./output: not a directory").
Error MakeDirs(const std::string& dir);

// The longest file name, in bytes, that the file system of `dir` takes, as
// pathconf tells it; asked of the nearest parent that exists when `dir`
// does not (its file system is where `dir` would be made). SIZE_MAX when
// there is no limit; 255, the most common one, when no answer comes.
size_t NameMax(const std::string& dir);

// `path` without its last element; "." when it holds no "/".
std::string DirName(std::string_view path);

// Writes all of `data` to `fd`, going on after short writes and EINTR.
// Returns 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view data);

// A file opened for writing, owned by one object. Not thread-safe.
class WritableFile {
 public:
  WritableFile() = default;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;
  ~WritableFile();

  // Creates `path` (mode 0666 before the umask) or truncates it. While this
  // object holds it, a second WritableFile of the same path, in this process
  // or another, is refused instead of writing between its bytes. With
  // `make_dirs`, the missing directories of `path` are made as MakeDirs
  // does, and their errors are its errors.
  //
  // With `unnamed`, the file is made without a name in the directory of
  // `path` (where the file system and /proc allow it, else as above), and
  // takes a name only at its end: the final one when it lands, `path` when
  // it closes short of that or the process is interrupted. A name made
  // and renamed for every file costs the directory's lock twice; this costs
  // it once, and it suits files that take moments to write.
  Error Open(const std::string& path, bool make_dirs = false,
             bool unnamed = false);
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
  // Gives back the space reserved past what was written, and closes the
  // file, which an unnamed one does under its part name; a later Close does
  // nothing.
  Error Close();
  // Closes the file and renames it onto `final_path`, replacing what is
  // there in one step, so that the final name only ever holds a whole file.
  // Refused, with the file left under its own name, when a close fails or
  // when `final_path` holds a file that this process landed before (the same
  // device and inode, whatever the path): another download of this run
  // owns that name. Only a regular file is renamed; anything else (a
  // terminal, /dev/full) is closed and left where it is.
  Error Land(const std::string& final_path);

 private:
  int fd_ = -1;
  std::string path_;
  // Sets space aside up to `end`, from where it ends now.
  int ReserveTo(int64_t end);
  // Gives back the space set aside past what was written.
  void Trim();
  Error CloseFd();
  // CloseFd for a file that has its final name, which it gives up for the
  // part name when the close fails.
  Error CloseLanded(const std::string& final_path);
  Error LandUnnamed(const std::string& final_path);

  bool unnamed_ = false;  // made without a name, given one at the end

  bool regular_ = false;
  int64_t length_ = 0;    // the length space is set aside for, or 0
  int64_t written_ = 0;   // bytes written since the file was opened
  int64_t reserved_ = 0;  // where the space set aside ends
};

}  // namespace quernfeld

#endif  // QUERNFELD_UTIL_FILE_H_
