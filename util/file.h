// Files: writing a descriptor whole, making directories, and an output file
// written by one download at a time. Errors read "op path: description".
#ifndef QUERNFELD_UTIL_FILE_H_
#define QUERNFELD_UTIL_FILE_H_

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
  // does, and their errors are its errors. With `once`, a regular file that
  // this process has opened with `once` before (the same device and inode,
  // whatever the path) is refused and left as it is: it holds another
  // download's bytes.
  Error Open(const std::string& path, bool make_dirs = false,
             bool once = false);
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
  // file; a later Close does nothing.
  Error Close();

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

}  // namespace quernfeld

#endif  // QUERNFELD_UTIL_FILE_H_
