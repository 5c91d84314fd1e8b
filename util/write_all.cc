/*
 * Loops over write(2) and writev(2) until the kernel has taken every byte, cutting what each call
 * took off the front of the views, so that a retry resends nothing.
 */
#include "util/write_all.h"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

namespace quernfeld {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int WriteAll(int fd, std::string_view first, std::string_view second) {
  while (!first.empty()) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    ssize_t n = writev(fd, parts, 2);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto done = static_cast<size_t>(n);
    if (done < first.size()) {
      first.remove_prefix(done);
    } else {
      // What went past first came from second: of 3 and 5 bytes with 6 taken, second loses 3, and
      // its last 2 go through the plain overload.
      second.remove_prefix(done - first.size());
      first = {};
    }
  }
  return WriteAll(fd, second);
}

}  // namespace quernfeld
