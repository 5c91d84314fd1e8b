// Files: writing a descriptor whole, making directories, and an output file
// written by one download at a time. Errors read "op path: description".
#ifndef QUERNFELD_UTIL_FILE_H_
#define QUERNFELD_UTIL_FILE_H_

#include <cstdint>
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
  // or another, is refused instead of writing between its bytes.
  Error Open(const std::string& path);
  // Sets aside disk space for `length` bytes without changing the file's
  // size, when it is a regular file and `length` at least kMinReserve; a
  // hint, whose failure changes nothing.
  void Reserve(int64_t length);
  static constexpr int64_t kMinReserve = 1 << 20;
  // Writes all of `data`, or fails.
  Error Write(std::string_view data);
  // Gives back the space reserved past what was written, and closes the
  // file; a later Close does nothing.
  Error Close();

 private:
  int fd_ = -1;
  std::string path_;
  bool regular_ = false;
  int64_t reserved_ = 0;
};

}  // namespace quernfeld

#endif  // QUERNFELD_UTIL_FILE_H_
