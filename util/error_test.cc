/*
 * Checks the whole text that Error::Errno builds, with a path and with an empty one, where the
 * space before the path has to go as well.
 */
#include "util/error.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace quernfeld {
namespace {

TEST(ErrorTest, ErrnoNamesTheOperationAndThePath) {
  struct Case {
    const char* op;
    const char* path;
    int errnum;
    const char* text;
  } cases[] = {
      {"open", "./dl.txt", ENOENT, "open ./dl.txt: no such file or directory"},
      {"eventfd", "", EMFILE, "eventfd: too many open files"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Error::Errno(c.op, c.path, c.errnum).text(), c.text);
  }
}

}  // namespace
}  // namespace quernfeld
