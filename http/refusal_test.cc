#include "http/refusal.h"

#include <gtest/gtest.h>

namespace quernfeld::http {
namespace {

TEST(RefusalTest, WhichBodiesAreReadToKeepTheConnection) {
  struct Case {
    long status;
    int64_t length;
    bool chunked;
    bool read;
  } cases[] = {
      {404, 0, false, true},
      {404, 162, false, true},
      {429, kRefusedBodyMax, false, true},
      {503, kRefusedBodyMax + 1, false, false},
      {404, int64_t{1} << 40, false, false},
      // Read to the close: no connection is left to keep.
      {403, -1, false, false},
      {404, -1, true, true},
      // No body by HTTP's rule, whatever the headers say.
      {204, -1, false, true},
      {304, -1, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadsRefusedBody(c.status, c.length, c.chunked), c.read)
        << c.status << " " << c.length << " " << c.chunked;
  }
}

TEST(RefusalTest, ChunksAreCutPastTheBound) {
  EXPECT_TRUE(KeepDropping(0));
  EXPECT_TRUE(KeepDropping(kRefusedBodyMax));
  EXPECT_FALSE(KeepDropping(kRefusedBodyMax + 1));
}

}  // namespace
}  // namespace quernfeld::http
