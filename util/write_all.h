// Writing a buffer whole to a descriptor: the one way the log, the display
// and the output files hand bytes to the kernel.
#ifndef QUERNFELD_UTIL_WRITE_ALL_H_
#define QUERNFELD_UTIL_WRITE_ALL_H_

#include <string_view>

namespace quernfeld {

// Writes all of `data` to `fd`, going on after short writes and EINTR.
// Returns 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view data);

}  // namespace quernfeld

#endif  // QUERNFELD_UTIL_WRITE_ALL_H_
