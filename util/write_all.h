// Writing a buffer whole to a descriptor: the one way the log, the display
// and the output files hand bytes to the kernel.
#ifndef QUERNFELD_UTIL_WRITE_ALL_H_
#define QUERNFELD_UTIL_WRITE_ALL_H_

#include <string_view>

namespace quernfeld {

// Writes all of `data` to `fd`, going on after short writes and EINTR.
// Returns 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view data);

// Writes `first`, then `second`, in one writev(2) when the descriptor takes
// them whole, so that neither lands without the other unless a write comes
// up short; going on after short writes and EINTR. Returns as WriteAll.
int WriteAll(int fd, std::string_view first, std::string_view second);

}  // namespace quernfeld

#endif  // QUERNFELD_UTIL_WRITE_ALL_H_
