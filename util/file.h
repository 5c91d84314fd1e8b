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

// Appends a stream of pieces to a file in writes that end on block
// boundaries of the file wherever the pieces allow it. A piece's bytes past
// the last boundary it reaches are held back until the next piece fills
// their block, or until Flush. At most one piece is ever partly held back:
// the last one. After a failed write the file's end is not known, and the
// appender is not to be used again.
//
// Pieces of a download are read from the connection 32 KiB (or 256 KiB) at
// a time, but the first one is short by the answer's headers, so without
// this every write would start and end inside a page. The kernel makes a write
// much cheaper when it covers whole pages: 2 GiB in 32 KiB writes took 0.6 s of
// system time on aligned blocks and 1.0 to 1.3 s shifted by 264 bytes.
class BlockAppender {
 public:
  static constexpr size_t kBlock = 32768;

  explicit BlockAppender(WritableFile* file) : file_(file) {}
  BlockAppender(const BlockAppender&) = delete;
  BlockAppender& operator=(const BlockAppender&) = delete;

  // Which pieces are wholly in the file after an Append: the one held back
  // before it, and this one. Both are set even when Append fails.
  struct Done {
    bool held = false;
    bool piece = false;
  };
  // Writes `piece`, or all of it but what waits for the next piece.
  Error Append(std::string_view piece, Done* done);
  // Writes what is held back; `*wrote` says whether there was any.
  Error Flush(bool* wrote);
  bool holding() const { return held_ > 0; }

 private:
  Error Put(std::string_view data);

  WritableFile* file_;
  int64_t written_ = 0;  // bytes in the file
  // The bytes held back, which follow those written and lie within one
  // block. The buffer lives only while it holds something, so that many
  // downloads at once do not each keep one.
  std::unique_ptr<char[]> buf_;
  size_t held_ = 0;
};

}  // namespace quernfeld

#endif  // QUERNFELD_UTIL_FILE_H_
